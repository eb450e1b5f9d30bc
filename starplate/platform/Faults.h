// SPDX-License-Identifier: MIT
// Faults of the system's calls, made on purpose: a test makes the n-th call of one kind fail
// with the error it chooses, and counts the calls that an operation makes. Only the platform
// layer asks; unarmed, a call pays one relaxed load. Never exported: a test reaches it by
// linking the library's objects.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace velum::detail::os::fault {

/// The calls that can be made to fail, by what they do. On Windows each is the call that does
/// the same (_commit, MoveFileExW, LockFileEx, _write, _chsize_s).
enum class Call {
    Fsync,     ///< The file's data and metadata, or a folder's entries, to stable storage.
    Fdatasync, ///< The file's data to stable storage.
    Rename,    ///< One name put in another's place.
    Flock,     ///< An advisory lock taken.
    Pwrite,    ///< Bytes written at a position.
    Ftruncate, ///< A file's size set.
    Fallocate, ///< Space taken for a file's growth.
};
constexpr std::size_t kCalls = 7;

namespace inner {

struct State {
    std::atomic<bool> armed{false};
    std::array<std::atomic<long>, kCalls> made{};
    std::atomic<int> failing{-1};
    std::atomic<long> at{0};
    std::atomic<int> error{0};
};

// Constant-initialized: no guard on the way to it.
inline State g_state;

inline State& TheState() {
    return g_state;
}

} // namespace inner

/// From now on counts every call, and makes the n-th call of `call` (from 1) fail with
/// `error`; n = 0 fails none.
inline void Arm(Call call, long n, int error) {
    inner::State& state = inner::TheState();
    for (auto& made : state.made) {
        made.store(0);
    }
    state.failing.store(n > 0 ? static_cast<int>(call) : -1);
    state.at.store(n);
    state.error.store(error);
    state.armed.store(true);
}

/// Counts without failing any.
inline void Count() {
    Arm(Call::Fsync, 0, 0);
}

/// Every call goes to the system again, uncounted.
inline void Disarm() {
    inner::TheState().armed.store(false);
}

/// The calls of that kind since the last Arm or Count.
inline long Made(Call call) {
    return inner::TheState().made[static_cast<std::size_t>(call)].load();
}

namespace inner {

inline bool Counted(Call call) {
    State& state = TheState();
    const long n = ++state.made[static_cast<std::size_t>(call)];
    if (state.failing.load() != static_cast<int>(call) || n != state.at.load()) {
        return false;
    }
    errno = state.error.load();
    return true;
}

} // namespace inner

/// True, with errno set, when this call is the one to fail: the caller then fails as the
/// system call would have.
inline bool Fails(Call call) {
    return inner::TheState().armed.load(std::memory_order_relaxed) && inner::Counted(call);
}

} // namespace velum::detail::os::fault
