// SPDX-License-Identifier: MIT
// The platform layer of CStarPlate on Windows.
#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

namespace velum::detail::os {

namespace {

std::string Reason() {
    return std::strerror(errno);
}

FileId IdOfHandle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    FileId id;
    if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0) {
        id.device = info.dwVolumeSerialNumber;
        id.inode =
            (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id.known = true;
    }
    return id;
}

// Where the next _read or _write of fd starts.
bool SeekTo(int fd, long long pos) {
    return _lseeki64(fd, pos, SEEK_SET) == pos;
}

} // namespace

int Open(const std::string& sName, bool bWrite) {
    return _open(sName.c_str(), (bWrite ? _O_RDWR : _O_RDONLY) | _O_BINARY);
}

void Close(int fd) {
    if (fd >= 0) {
        _close(fd);
    }
}

long long SizeOf(int fd) {
    struct _stat64 st {};
    return fd >= 0 && _fstat64(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

FileId IdOf(int fd) {
    if (fd < 0) {
        return FileId();
    }
    return IdOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

FileId IdOfName(const std::string& sName) {
    HANDLE h = CreateFileA(sName.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const FileId id = IdOfHandle(h);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    return id;
}

// CFITSIO's stream keeps its own idea of the position of the shared file, so no write goes
// past it here.
const bool kRenamesOpenFiles = false;

const bool kPositionedWrites = false;

bool WriteAt(int fd, const void* p, long long n, long long pos) {
    const auto* pBytes = static_cast<const unsigned char*>(p);
    if (!SeekTo(fd, pos)) {
        return false;
    }
    while (n > 0) {
        const int w = _write(fd, pBytes, static_cast<unsigned>(n < (1 << 30) ? n : (1 << 30)));
        if (w <= 0) {
            return false;
        }
        pBytes += w;
        n -= w;
    }
    return true;
}

bool ReadAt(int fd, void* p, std::size_t n, long long pos) {
    return SeekTo(fd, pos) && _read(fd, p, static_cast<unsigned>(n)) == static_cast<int>(n);
}

bool ReserveTo(int fd, long long end) {
    const long long size = SizeOf(fd);
    if (size < 0) {
        return false;
    }
    if (size >= end) {
        return true;
    }
    if (_chsize_s(fd, end) == 0) {
        return true;
    }
    (void)_chsize_s(fd, size);
    return false;
}

bool CanGrow(int fd, long long from, long long n) {
    if (_chsize_s(fd, from + n) != 0) {
        (void)_chsize_s(fd, from);
        return false;
    }
    return _chsize_s(fd, from) == 0;
}

bool Truncate(int fd, long long size) {
    return _chsize_s(fd, size) == 0;
}

std::string SyncData(int fd) {
    return _commit(fd) == 0 ? std::string() : Reason();
}

std::string SyncFolderOf(const std::string& sName) {
    // Windows keeps a folder's entries with the file's own metadata.
    (void)sName;
    return std::string();
}

void AdviseHugePages(void* p, std::size_t bytes) {
    // Large pages need a privilege that programs seldom hold: the small pages stay.
    (void)p;
    (void)bytes;
}

std::string Environment(const char* pszName) {
    const char* pszValue = std::getenv(pszName);
    return pszValue != nullptr ? std::string(pszValue) : std::string();
}

// ---- Files built beside the name they are to take ----
namespace {

HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Windows locks are mandatory: a lock on the data would stop CFITSIO's own reads and writes
// through its other handle. One byte far past any file's end carries it instead.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

bool LockWith(int fd, DWORD flags) {
    OVERLAPPED where{};
    where.OffsetHigh = LOCK_OFFSET_HIGH;
    return LockFileEx(HandleOf(fd), flags | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) != 0;
}

} // namespace

bool Lock(int fd) {
    return LockWith(fd, 0);
}

bool TryLock(int fd) {
    return LockWith(fd, LOCKFILE_FAIL_IMMEDIATELY);
}

void Unlock(int fd) {
    OVERLAPPED where{};
    where.OffsetHigh = LOCK_OFFSET_HIGH;
    UnlockFileEx(HandleOf(fd), 0, 1, 0, &where);
}

bool LockForWriting(int fd) {
    // The byte after the builder's: a handle may hold both.
    OVERLAPPED where{};
    where.Offset = 1;
    where.OffsetHigh = LOCK_OFFSET_HIGH;
    if (LockFileEx(HandleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &where) != 0) {
        return true;
    }
    return GetLastError() != ERROR_LOCK_VIOLATION;
}

bool IsSameFile(int fd, const std::string& sPath) {
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    HANDLE other =
        CreateFileA(sPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (other == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool same = GetFileInformationByHandle(HandleOf(fd), &a) != 0 &&
                      GetFileInformationByHandle(other, &b) != 0 &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(other);
    return same;
}

int OpenToLook(const std::string& sPath) {
    return _open(sPath.c_str(), _O_RDONLY | _O_BINARY);
}

int CreateNew(const std::string& sPath) {
    return _open(sPath.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool ReplaceName(const std::string& sFrom, const std::string& sTo) {
    return MoveFileExA(sFrom.c_str(), sTo.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool RemoveName(const std::string& sPath) {
    return DeleteFileA(sPath.c_str()) != 0;
}

std::vector<std::string> NamesStartingWith(const std::string& sFolder, const std::string& sPrefix) {
    std::vector<std::string> names;
    const std::string sPattern = (sFolder.empty() ? std::string(".") : sFolder) + "\\*";
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA(sPattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::string name = found.cFileName;
        if (name.compare(0, sPrefix.size(), sPrefix) == 0) {
            names.push_back(name);
        }
    } while (FindNextFileA(search, &found) != 0);
    FindClose(search);
    return names;
}

bool CopyBytes(int fdIn, long long from, int fdOut, long long to, long long n) {
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min(n, 1LL << 22)));
    while (n > 0) {
        const auto want =
            static_cast<unsigned int>(std::min(n, static_cast<long long>(chunk.size())));
        if (_lseeki64(fdIn, from, SEEK_SET) != from) {
            return false;
        }
        const int r = _read(fdIn, chunk.data(), want);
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
    return _commit(fd) == 0;
}

unsigned long long RandomBits() {
    std::random_device random;
    return (static_cast<unsigned long long>(random()) << 32) ^ random();
}

Kind KindOf(const std::string& sPath, bool bFollowLinks) {
    const DWORD attributes = GetFileAttributesA(sPath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return Kind::Missing;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !bFollowLinks) {
        return Kind::Link;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Kind::Folder;
    }
    // Device names (NUL, COM1) answer as files too; they have no size of their own.
    HANDLE h = CreateFileA(sPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return Kind::Regular;
    }
    const DWORD type = GetFileType(h);
    CloseHandle(h);
    return type == FILE_TYPE_DISK ? Kind::Regular : Kind::Other;
}

} // namespace velum::detail::os
