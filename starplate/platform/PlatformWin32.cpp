// SPDX-License-Identifier: MIT
// The platform layer of CStarPlate on Windows.
#include "Platform.h"

#include <algorithm>
#include <cstddef>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <sys/stat.h>
#include <windows.h>

namespace velum::detail::os {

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

bool WriteBytes(int fd, const void* p, long long n, long long pos) {
    if (_lseeki64(fd, pos, SEEK_SET) != pos) {
        return false;
    }
    const auto* pBytes = static_cast<const unsigned char*>(p);
    while (n > 0) {
        const int w = _write(fd, pBytes, static_cast<unsigned int>(std::min(n, 1LL << 30)));
        if (w <= 0) {
            return false;
        }
        pBytes += w;
        n -= w;
    }
    return true;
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
    struct _stat64 st {};
    return _fstat64(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool SetSize(int fd, long long n) {
    return _chsize_s(fd, n) == 0;
}

bool SyncData(int fd) {
    return _commit(fd) == 0;
}

bool SyncFolder(const std::string& sFolder) {
    // Windows makes a folder's entries durable with the file's own flush and MoveFileEx's
    // write-through.
    (void)sFolder;
    return true;
}

void Close(int fd) {
    if (fd >= 0) {
        _close(fd);
    }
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
