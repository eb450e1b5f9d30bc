// SPDX-License-Identifier: MIT
// Work run in a child process that reports through a pipe and ends without destructors, as a
// process that dies does: whatever the work left open is never closed.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velum::test {

/// Writes all of text to fd; false when the pipe refused it.
inline bool WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

struct ChildEnd {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string report; // what the child wrote to its pipe
};

/// Starts work(fd) in a child; work writes its report to fd and returns the exit code, and the
/// child then ends with _exit. onStart runs in the parent while the child works, with the
/// child's pid and the pipe's read end (for example to kill the child at some moment); the
/// parent then reads what is left of the report and reaps the child.
inline ChildEnd RunChild(const std::function<int(int fd)>& work,
                         const std::function<void(pid_t, int fd, std::string& report)>& onStart =
                             nullptr) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        close(fds[0]);
        int code = 3;
        try {
            code = work(fds[1]);
        } catch (...) {
        }
        close(fds[1]);
        _exit(code);
    }
    close(fds[1]);
    ChildEnd end;
    if (onStart) {
        onStart(pid, fds[0], end.report);
    }
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
        end.report.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

/// In a child: files may grow to limit bytes from now on (up to the hard limit, so that a
/// later call can raise it again), and a
/// write past it fails with EFBIG instead of killing the process with SIGXFSZ.
inline bool LimitFileSize(rlim_t limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0) {
        return false;
    }
    rl.rlim_cur = limit < rl.rlim_max ? limit : rl.rlim_max;
    return setrlimit(RLIMIT_FSIZE, &rl) == 0;
}

} // namespace velum::test
