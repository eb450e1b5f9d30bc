// SPDX-License-Identifier: MIT
// Pixels that a call must only read: held in pages that refuse writes.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velum::test {

/// Pixels in memory that cannot be written: a write to them ends the test with SIGSEGV (an
/// access violation on Windows).
template <typename T> class ReadOnlyPixels {
public:
    explicit ReadOnlyPixels(const std::vector<T>& values) : m_count(values.size()) {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const std::size_t page = info.dwPageSize;
#else
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
        m_bytes = (values.size() * sizeof(T) + page - 1) / page * page;
#if defined(_WIN32)
        m_p = VirtualAlloc(nullptr, m_bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (m_p == nullptr) {
            throw std::runtime_error("VirtualAlloc failed");
        }
#else
        m_p = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m_p == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
#endif
        std::memcpy(m_p, values.data(), values.size() * sizeof(T));
#if defined(_WIN32)
        DWORD previous = 0;
        VirtualProtect(m_p, m_bytes, PAGE_READONLY, &previous);
#else
        mprotect(m_p, m_bytes, PROT_READ);
#endif
    }
    ReadOnlyPixels(const ReadOnlyPixels&) = delete;
    ReadOnlyPixels& operator=(const ReadOnlyPixels&) = delete;
    ~ReadOnlyPixels() {
#if defined(_WIN32)
        VirtualFree(m_p, 0, MEM_RELEASE);
#else
        munmap(m_p, m_bytes);
#endif
    }
    void* Data() const {
        return m_p;
    }
    T* At(std::size_t k) const {
        return static_cast<T*>(m_p) + k;
    }

private:
    std::size_t m_count;
    std::size_t m_bytes = 0;
    void* m_p = nullptr;
};

} // namespace velum::test
