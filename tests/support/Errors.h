// SPDX-License-Identifier: MIT
// The texts of the two classes' errors, and the check that a call fails with exactly one.
#pragma once

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace velum::test {

inline std::string Tagged(const std::string& method, const std::string& reason) {
    return "( CStarPlate::" + method + "() ): " + reason;
}

inline std::string UnweaveTagged(const std::string& method, const std::string& reason) {
    return "( CUnweave::" + method + "() ): " + reason;
}

inline void ExpectError(const std::function<void()>& call, const std::string& text) {
    EXPECT_THAT(call, testing::ThrowsMessage<std::runtime_error>(testing::StrEq(text)));
}

} // namespace velum::test
