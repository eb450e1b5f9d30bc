// SPDX-License-Identifier: MIT
// The platform layer of CStarPlate on POSIX systems.
#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velum::detail::os {

namespace {

bool Retried(int rc) {
    return rc < 0 && errno == EINTR;
}

} // namespace

bool Lock(int fd) {
    int rc = 0;
    while (Retried(rc = flock(fd, LOCK_EX))) {
    }
    return rc == 0;
}

bool TryLock(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void Unlock(int fd) {
    flock(fd, LOCK_UN);
}

bool IsSameFile(int fd, const std::string& sPath) {
    struct stat a {};
    struct stat b {};
    return fstat(fd, &a) == 0 && lstat(sPath.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

int OpenToLook(const std::string& sPath) {
    int fd = -1;
    while (Retried(fd = open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC))) {
    }
    return fd;
}

int CreateNew(const std::string& sPath) {
    int fd = -1;
    // As CFITSIO makes its files: read and write for all that the umask allows.
    while (Retried(fd = open(sPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666))) {
    }
    return fd;
}

bool ReplaceName(const std::string& sFrom, const std::string& sTo) {
    return rename(sFrom.c_str(), sTo.c_str()) == 0;
}

bool RemoveName(const std::string& sPath) {
    return unlink(sPath.c_str()) == 0;
}

std::vector<std::string> NamesStartingWith(const std::string& sFolder, const std::string& sPrefix) {
    std::vector<std::string> names;
    DIR* dir = opendir(sFolder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, sPrefix.size(), sPrefix) == 0) {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

bool WriteBytes(int fd, const void* p, long long n, long long pos) {
    const auto* pBytes = static_cast<const unsigned char*>(p);
    while (n > 0) {
        const ssize_t w = pwrite(fd, pBytes, static_cast<std::size_t>(std::min(n, 1LL << 30)),
                                 static_cast<off_t>(pos));
        if (Retried(static_cast<int>(w))) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        pBytes += w;
        n -= w;
        pos += w;
    }
    return true;
}

bool CopyBytes(int fdIn, long long from, int fdOut, long long to, long long n) {
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min(n, 1LL << 22)));
    while (n > 0) {
        const ssize_t r =
            pread(fdIn, chunk.data(),
                  static_cast<std::size_t>(std::min(n, static_cast<long long>(chunk.size()))),
                  static_cast<off_t>(from));
        if (Retried(static_cast<int>(r))) {
            continue;
        }
        if (r <= 0 || !WriteBytes(fdOut, chunk.data(), r, to)) {
            return false;
        }
        from += r;
        to += r;
        n -= r;
    }
    return true;
}

long long SizeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool SetSize(int fd, long long n) {
    return ftruncate(fd, static_cast<off_t>(n)) == 0;
}

bool SyncData(int fd) {
    return fdatasync(fd) == 0;
}

bool SyncFolder(const std::string& sFolder) {
    const int fd = open(sFolder.empty() ? "." : sFolder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

void Close(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

unsigned long long RandomBits() {
    std::random_device random;
    return (static_cast<unsigned long long>(random()) << 32) ^ random();
}

Kind KindOf(const std::string& sPath, bool bFollowLinks) {
    struct stat st {};
    const int rc = bFollowLinks ? stat(sPath.c_str(), &st) : lstat(sPath.c_str(), &st);
    if (rc != 0) {
        return Kind::Missing;
    }
    if (S_ISDIR(st.st_mode)) {
        return Kind::Folder;
    }
    return S_ISREG(st.st_mode) ? Kind::Regular : S_ISLNK(st.st_mode) ? Kind::Link : Kind::Other;
}

} // namespace velum::detail::os
