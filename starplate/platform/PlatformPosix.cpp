// SPDX-License-Identifier: MIT
// The platform layer of CStarPlate on POSIX systems.
#include "Faults.h"
#include "HugePages.h"
#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <cstddef>
#include <dirent.h>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#endif

namespace velum::detail::os {

namespace {

using fault::Call;
using fault::Fails;

// Wraps POSIX file calls so that failure comes back as a value: false, -1, an unknown FileId,
// Kind::Missing or the system's text. The functions share no state of their own, and reads and
// writes carry their position with them, so a descriptor's file offset is neither used nor moved.
// ReserveTo measures with SizeOf, and CopyBytes writes through WriteAt and inherits its retries.
// Whoever calls Reason must do so before another system call can change errno.
std::string Reason() {
    return std::strerror(errno);
}

// An inode number repeats across file systems, so the device belongs to the identity. Only a
// successful stat gets here: after a failed one `known` stays false, and SameFile then matches
// nothing, not even two failures.
FileId IdFrom(const struct stat& st) {
    FileId id;
    id.device = static_cast<unsigned long long>(st.st_dev);
    id.inode = static_cast<unsigned long long>(st.st_ino);
    id.known = true;
    return id;
}

} // namespace

int Open(const std::string& sName, bool bWrite) {
    return open(sName.c_str(), (bWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

void Close(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

// Counts what the system has been given: bytes still in a buffer inside the process are not in it
// yet.
long long SizeOf(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

FileId IdOf(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 ? IdFrom(st) : FileId();
}

// stat follows links, so a link and its target give one identity; IsSameFile, with lstat, tells
// them apart.
FileId IdOfName(const std::string& sName) {
    struct stat st {};
    return stat(sName.c_str(), &st) == 0 ? IdFrom(st) : FileId();
}

const bool kRenamesOpenFiles = true;

const bool kPositionedWrites = true;

bool WriteAt(int fd, const void* p, long long n, long long pos) {
    const auto* pBytes = static_cast<const unsigned char*>(p);
    while (n > 0) {
        const ssize_t w =
            Fails(Call::Pwrite)
                ? -1
                : pwrite(fd, pBytes, static_cast<std::size_t>(std::min<long long>(n, 1 << 30)),
                         static_cast<off_t>(pos));
        if (w < 0 && errno == EINTR) {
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

bool ReadAt(int fd, void* p, std::size_t n, long long pos) {
    return pread(fd, p, n, static_cast<off_t>(pos)) == static_cast<ssize_t>(n);
}

namespace {

bool Allocate(int fd, long long from, long long n) {
    if (Fails(Call::Fallocate)) {
        return false;
    }
    // posix_fallocate gives its error back instead of setting errno.
    const int error = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(n));
    errno = error;
    return error == 0;
}

} // namespace

bool Truncate(int fd, long long size) {
    return !Fails(Call::Ftruncate) && ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool ReserveTo(int fd, long long end) {
    const long long size = SizeOf(fd);
    if (size < 0) {
        return false;
    }
    if (size >= end) {
        return true;
    }
    if (Allocate(fd, size, end - size)) {
        return true;
    }
    // What a refusal took in part goes back. Only where the C library emulates the call by
    // writing (a file system without it) can a refusal have taken part; no test reaches it.
    (void)Truncate(fd, size);
    return false;
}

bool CanGrow(int fd, long long from, long long n) {
    // Space taken and given back at once: the caller takes it again right after.
    if (!Allocate(fd, from, n)) {
        (void)Truncate(fd, from);
        return false;
    }
    return Truncate(fd, from);
}

std::string SyncData(int fd) {
    return !Fails(Call::Fsync) && fsync(fd) == 0 ? std::string() : Reason();
}

std::string SyncFolderOf(const std::string& sName) {
    const std::size_t slash = sName.find_last_of('/');
    const std::string sDir = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : sName.substr(0, slash);
    const int dirFd = open(sDir.c_str(), O_RDONLY | O_CLOEXEC);
    if (dirFd < 0) {
        return Reason();
    }
    std::string sReason = !Fails(Call::Fsync) && fsync(dirFd) == 0 ? std::string() : Reason();
    close(dirFd);
    return sReason;
}

void AdviseHugePages(void* p, std::size_t bytes) {
    // Below two huge pages a buffer holds at most one whole huge page, often none.
    common::AdviseHugePages(p, bytes, std::size_t{4} << 20);
}

std::string Environment(const char* pszName) {
    const char* pszValue = std::getenv(pszName);
    return pszValue != nullptr ? std::string(pszValue) : std::string();
}

// ---- Files built beside the name they are to take ----
namespace {

// The system call sits in the argument, so errno is still its own when read here.
bool Retried(int rc) {
    return rc < 0 && errno == EINTR;
}

// flock, or the fault made in its place.
int Flock(int fd, int operation) {
    return Fails(Call::Flock) ? -1 : flock(fd, operation);
}

} // namespace

bool Lock(int fd) {
    int rc = 0;
    while (Retried(rc = Flock(fd, LOCK_EX))) {
    }
    return rc == 0;
}

bool TryLock(int fd) {
    return Flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void Unlock(int fd) {
    flock(fd, LOCK_UN);
}

bool LockForWriting(int fd) {
    // flock, not a byte-range lock: a POSIX record lock would go with the first close of any
    // descriptor of this process on the file (CFITSIO's own among them), and an open file
    // description lock would be a second lock beside the builder's flock.
#if defined(__linux__)
    // An SMB client makes flock a mandatory lock on the server: CFITSIO's own reads and
    // writes, through its other descriptor, would fail. No lock there.
    constexpr unsigned long kCifs = 0xFF534D42UL;
    constexpr unsigned long kSmb2 = 0xFE534D42UL;
    constexpr unsigned long kSmb = 0x517BUL;
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0) {
        // The word may be signed and 32 bits wide.
        const auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFUL;
        if (type == kCifs || type == kSmb2 || type == kSmb) {
            return true;
        }
    }
#endif
    int rc = 0;
    while (Retried(rc = Flock(fd, LOCK_EX | LOCK_NB))) {
    }
    return rc == 0 || errno != EWOULDBLOCK;
}

// False also when the entry is gone, was replaced by another file, or is a link to fd's file,
// since lstat looks at the link itself.
bool IsSameFile(int fd, const std::string& sPath) {
    struct stat a {};
    struct stat b {};
    return fstat(fd, &a) == 0 && lstat(sPath.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW makes a link at
// the end of the path fail.
int OpenToLook(const std::string& sPath) {
    int fd = -1;
    while (Retried(fd = open(sPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC))) {
    }
    return fd;
}

// O_EXCL makes the test and the creation one step, so of two processes trying the same name only
// one succeeds.
int CreateNew(const std::string& sPath) {
    int fd = -1;
    // As CFITSIO makes its files: read and write for all that the umask allows.
    while (Retried(fd = open(sPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666))) {
    }
    return fd;
}

bool ReplaceName(const std::string& sFrom, const std::string& sTo) {
    return !Fails(Call::Rename) && rename(sFrom.c_str(), sTo.c_str()) == 0;
}

bool RemoveName(const std::string& sPath) {
    return unlink(sPath.c_str()) == 0;
}

FolderLock::FolderLock(const std::string& sName) {
    const std::size_t slash = sName.find_last_of('/');
    const std::string sDir = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : sName.substr(0, slash);
    int fd = -1;
    while (Retried(fd = open(sDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
    }
    if (fd >= 0 && !Lock(fd)) {
        // NFS emulates flock with record locks, which a folder opened for reading cannot take.
        close(fd);
        fd = -1;
    }
    m_held = fd;
}

FolderLock::~FolderLock() {
    Close(static_cast<int>(m_held));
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

// At most 4 MiB are held at a time: 10 MiB go as 4, 4 and 2 when the reads come back full. n must
// not be negative, since it sizes the buffer.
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
        // A read of 0 means that the source ended before n bytes, which is a failure; what was
        // copied so far stays in fdOut.
        if (r <= 0 || !WriteAt(fdOut, chunk.data(), r, to)) {
            return false;
        }
        from += r;
        to += r;
        n -= r;
    }
    return true;
}

bool DataToDisk(int fd) {
    return !Fails(Call::Fdatasync) && fdatasync(fd) == 0;
}

// Each draw gives 32 bits: one is shifted into the upper half, the other fills the lower.
unsigned long long RandomBits() {
    std::random_device random;
    return (static_cast<unsigned long long>(random()) << 32) ^ random();
}

// A link without a target is Missing when followed and a Link when not. Every failed stat reads as
// Missing, whatever its cause.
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

std::string NameFault(const std::string& sName) {
    (void)sName;
    return std::string();
}

std::string LastFailure() {
    return std::string();
}

std::string WhyNotOpened(const std::string& sName, bool bWrite, bool bCreate) {
    (void)sName;
    (void)bWrite;
    (void)bCreate;
    return std::string();
}

} // namespace velum::detail::os
