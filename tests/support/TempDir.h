// SPDX-License-Identifier: MIT
// A scratch directory per test, removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <random>
#else
#include <unistd.h>
#endif

namespace velum::test {

class TempDir {
public:
    /// With bEnter set, the process works in the directory until destruction.
    explicit TempDir(bool bEnter = false) : m_path(MakeDirectory()) {
        if (bEnter) {
            m_previous = std::filesystem::current_path();
            std::filesystem::current_path(m_path);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        if (!m_previous.empty()) {
            std::filesystem::current_path(m_previous, ec);
        }
        std::filesystem::remove_all(m_path, ec);
    }

    const std::filesystem::path& Path() const { return m_path; }
    /// Full path of a file in the directory.
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    static std::filesystem::path MakeDirectory() {
#if defined(_WIN32)
        // No mkdtemp: random names until one is new.
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            if (attempt == 100) {
                throw std::runtime_error("no new temporary directory");
            }
            const std::filesystem::path candidate =
                std::filesystem::temp_directory_path() / ("velum-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                return candidate;
            }
        }
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "velum-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return tmpl;
#endif
    }

    std::filesystem::path m_path;
    std::filesystem::path m_previous;
};

} // namespace velum::test
