// SPDX-License-Identifier: MIT
// Replaces the global array operators new[] and delete[] of the one test program that
// includes this header, so that a test can see which array allocations are still held: the
// pixel buffers, the header array and its record buffers are all array allocations.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <new>

// On Windows every module links its own array operators: the ones replaced here never see what
// the library's DLL allocates or frees, so a test that watches them is skipped there.
#if defined(_WIN32)
#define VELUM_SKIP_WITHOUT_ARRAY_LOG()                                                             \
    GTEST_SKIP() << "the test program's operator new[] does not reach the library's DLL"
#else
#define VELUM_SKIP_WITHOUT_ARRAY_LOG() static_cast<void>(0)
#endif

namespace velum::test {

/// While it lives, records every array allocation made and drops each one released;
/// Watch() adds one made before.
class ArrayLog {
public:
    ArrayLog() { Current() = this; }
    ArrayLog(const ArrayLog&) = delete;
    ArrayLog& operator=(const ArrayLog&) = delete;
    ~ArrayLog() { Current() = nullptr; }

    void Watch(void* p) { m_live[p] = 0; }
    bool Holds(void* p) const { return m_live.count(p) != 0; }
    /// Allocations still held, with their sizes in bytes (0 for watched ones).
    const std::map<void*, std::size_t>& Live() const { return m_live; }

    static ArrayLog*& Current() {
        static ArrayLog* current = nullptr;
        return current;
    }
    /// The largest allocation made while it lives, released or not.
    std::size_t Largest() const { return m_largest; }
    void Allocated(void* p, std::size_t size) {
        m_live[p] = size;
        m_largest = size > m_largest ? size : m_largest;
    }
    void Released(void* p) { m_live.erase(p); }

private:
    std::map<void*, std::size_t> m_live;
    std::size_t m_largest = 0;
};

} // namespace velum::test

void* operator new[](std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    if (velum::test::ArrayLog* log = velum::test::ArrayLog::Current()) {
        log->Allocated(p, size);
    }
    return p;
}
void operator delete[](void* p) noexcept {
    if (velum::test::ArrayLog* log = velum::test::ArrayLog::Current()) {
        log->Released(p);
    }
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete[](p);
}
// The library allocates pixel buffers with the nothrow form.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    operator delete[](p);
}
