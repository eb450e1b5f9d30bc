// SPDX-License-Identifier: MIT
// The platform layer of CStarPlate on Windows.
#include "Faults.h"
#include "Platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

namespace velum::detail::os {

namespace {

using fault::Call;
using fault::Fails;

// Does the platform work through the C library's descriptors and, for identity, locks, names and
// folder listings, through the Windows API, often on the handle behind a descriptor. Reads and
// writes seek first, so a descriptor's single file position is shared state: ReadAt, WriteAt and
// CopyBytes all move it, and calls on one descriptor must not overlap. Reason reads errno, which
// the C library sets; the API calls keep their errors elsewhere, so those functions return only a
// plain failure.
std::string Reason() {
    return std::strerror(errno);
}

// The system's own words for a Windows error code.
std::string SystemText(DWORD code) {
    char szText[512] = {0};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, szText, sizeof szText, nullptr);
    while (n > 0 && (szText[n - 1] == '\n' || szText[n - 1] == '\r' || szText[n - 1] == ' ' ||
                     szText[n - 1] == '.')) {
        --n;
    }
    const std::string sCode = "error " + std::to_string(code);
    return n == 0 ? sCode : std::string(szText, n) + " (" + sCode + ")";
}

// A name as the wide calls take it, in the code page that CFITSIO's own fopen reads it in. A
// long one is made absolute and given the prefix that lifts the 260-character limit (the
// prefix also stops the system from reading '/' or "..", so they are resolved first).
std::wstring Wide(const std::string& sName) {
    std::wstring sWide;
    const int n = MultiByteToWideChar(CP_ACP, 0, sName.c_str(), -1, nullptr, 0);
    if (n <= 0) {
        return sWide;
    }
    sWide.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, sName.c_str(), -1, &sWide[0], n);
    sWide.pop_back();
    // A folder's limit is 248; a file's 260, with room for the names built beside it.
    if (sWide.size() < 200 || sWide.compare(0, 4, L"\\\\?\\") == 0) {
        return sWide;
    }
    const DWORD full = GetFullPathNameW(sWide.c_str(), 0, nullptr, nullptr);
    if (full == 0) {
        return sWide;
    }
    std::wstring sFull(full, L'\0');
    const DWORD got = GetFullPathNameW(sWide.c_str(), full, &sFull[0], nullptr);
    if (got == 0 || got >= full) {
        return sWide;
    }
    sFull.resize(got);
    if (sFull.compare(0, 2, L"\\\\") == 0) {
        return L"\\\\?\\UNC\\" + sFull.substr(2);
    }
    return L"\\\\?\\" + sFull;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The error of the last ReplaceName, CreateNew or Open of this thread that failed.
thread_local DWORD t_lastFailure = 0;

// A name's last part, as the system reads device names in it: before any extension, without
// the blanks that end it, in upper case.
std::string DeviceStem(const std::string& sName) {
    const std::size_t slash = sName.find_last_of("\\/:");
    std::string sStem = sName.substr(slash == std::string::npos ? 0 : slash + 1);
    sStem = sStem.substr(0, sStem.find('.'));
    while (!sStem.empty() && sStem.back() == ' ') {
        sStem.pop_back();
    }
    for (char& c : sStem) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return sStem;
}

// CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9 (CONIN$ and CONOUT$ too), with or without an
// extension: devices in every folder up to Windows 10, and without one still on Windows 11.
bool IsDeviceName(const std::string& sName) {
    const std::string sStem = DeviceStem(sName);
    if (sStem == "CON" || sStem == "PRN" || sStem == "AUX" || sStem == "NUL" || sStem == "CONIN$" ||
        sStem == "CONOUT$") {
        return true;
    }
    return sStem.size() == 4 &&
           (sStem.compare(0, 3, "COM") == 0 || sStem.compare(0, 3, "LPT") == 0) &&
           sStem[3] >= '1' && sStem[3] <= '9';
}

// Our descriptors let the file be renamed and removed while they hold it, so that the one we
// keep on a file being built can hold its lock across the rename that gives it its name.
int OpenShared(const std::string& sName, DWORD access, DWORD disposition, int flags) {
    HANDLE h = CreateFileW(Wide(sName).c_str(), access, SHARE_ALL, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        t_lastFailure = GetLastError();
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
    }
    return fd;
}

// The file index comes in two halves: high 1 and low 2 make 0x100000002. It is unique only within
// a volume, hence the serial number beside it. An invalid handle leaves `known` false.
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
    return OpenShared(sName, bWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, OPEN_EXISTING,
                      bWrite ? _O_RDWR : _O_RDONLY);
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

// A negative descriptor is turned away first, since _get_osfhandle treats it as an invalid
// parameter. The handle still belongs to the descriptor and must not be closed here.
FileId IdOf(int fd) {
    if (fd < 0) {
        return FileId();
    }
    return IdOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

FileId IdOfName(const std::string& sName) {
    HANDLE h = CreateFileW(Wide(sName).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
        const int w =
            Fails(Call::Pwrite)
                ? -1
                : _write(fd, pBytes, static_cast<unsigned>(n < (1 << 30) ? n : (1 << 30)));
        if (w <= 0) {
            return false;
        }
        pBytes += w;
        n -= w;
    }
    return true;
}

// n must not exceed INT_MAX, as _read returns its count as an int. A short read is a failure,
// though part of the buffer may be filled.
bool ReadAt(int fd, void* p, std::size_t n, long long pos) {
    return SeekTo(fd, pos) && _read(fd, p, static_cast<unsigned>(n)) == static_cast<int>(n);
}

bool Truncate(int fd, long long size) {
    return !Fails(Call::Ftruncate) && _chsize_s(fd, size) == 0;
}

namespace {

// The file made longer: the space it takes, as posix_fallocate takes it on POSIX.
bool Grow(int fd, long long end) {
    return !Fails(Call::Fallocate) && _chsize_s(fd, end) == 0;
}

} // namespace

bool ReserveTo(int fd, long long end) {
    const long long size = SizeOf(fd);
    if (size < 0) {
        return false;
    }
    if (size >= end) {
        return true;
    }
    if (Grow(fd, end)) {
        return true;
    }
    (void)Truncate(fd, size);
    return false;
}

bool CanGrow(int fd, long long from, long long n) {
    if (!Grow(fd, from + n)) {
        (void)Truncate(fd, from);
        return false;
    }
    return Truncate(fd, from);
}

std::string SyncData(int fd) {
    return !Fails(Call::Fsync) && _commit(fd) == 0 ? std::string() : Reason();
}

std::string SyncFolderOf(const std::string& sName) {
    std::wstring sFolder = Wide(sName);
    const std::size_t slash = sFolder.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        sFolder = L".";
    } else if (slash == 0 || sFolder[slash - 1] == L':' || sFolder[slash - 1] == L'?') {
        // The root of a drive keeps its separator.
        sFolder.resize(slash + 1);
    } else {
        sFolder.resize(slash);
    }
    // NTFS flushes a folder's entries through a handle of the folder opened for writing.
    HANDLE h = CreateFileW(sFolder.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD code = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) {
        if (Fails(Call::Fsync)) {
            CloseHandle(h);
            return Reason();
        }
        if (FlushFileBuffers(h) == 0) {
            code = GetLastError();
        }
        CloseHandle(h);
    }
    // File systems that give no way to flush a folder (FAT, network shares) and a folder the
    // user may not write: the entry goes with the file's own flush as far as the system allows.
    if (code == 0 || code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION ||
        code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED) {
        return std::string();
    }
    return SystemText(code);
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
    if (Fails(Call::Flock)) {
        SetLastError(errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : ERROR_NOT_SUPPORTED);
        return false;
    }
    OVERLAPPED where{};
    where.OffsetHigh = LOCK_OFFSET_HIGH;
    return LockFileEx(HandleOf(fd), flags | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) != 0;
}

} // namespace

// Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the byte is free.
bool Lock(int fd) {
    return LockWith(fd, 0);
}

bool TryLock(int fd) {
    return LockWith(fd, LOCKFILE_FAIL_IMMEDIATELY);
}

void Unlock(int fd) {
    OVERLAPPED where{};
    where.OffsetHigh = LOCK_OFFSET_HIGH;
    // The range must be the very one that LockWith took, offset and length alike, or nothing is
    // unlocked.
    UnlockFileEx(HandleOf(fd), 0, 1, 0, &where);
}

bool LockForWriting(int fd) {
    // The byte after the builder's: a handle may hold both.
    OVERLAPPED where{};
    where.Offset = 1;
    where.OffsetHigh = LOCK_OFFSET_HIGH;
    if (Fails(Call::Flock)) {
        return errno != EWOULDBLOCK;
    }
    if (LockFileEx(HandleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &where) != 0) {
        return true;
    }
    return GetLastError() != ERROR_LOCK_VIOLATION;
}

bool IsSameFile(int fd, const std::string& sPath) {
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    HANDLE other = CreateFileW(Wide(sPath).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
    return OpenShared(sPath, GENERIC_READ, OPEN_EXISTING, _O_RDONLY);
}

int CreateNew(const std::string& sPath) {
    return OpenShared(sPath, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, _O_RDWR);
}

bool ReplaceName(const std::string& sFrom, const std::string& sTo) {
    const std::wstring sWideFrom = Wide(sFrom);
    const std::wstring sWideTo = Wide(sTo);
    // A scanner or indexer that opened the name for a moment refuses the rename for as long.
    for (int attempt = 0;; ++attempt) {
        if (Fails(Call::Rename)) {
            t_lastFailure = ERROR_WRITE_FAULT;
            return false;
        }
        if (MoveFileExW(sWideFrom.c_str(), sWideTo.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            return true;
        }
        const DWORD code = GetLastError();
        if (attempt >= 20 || (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED)) {
            t_lastFailure = code;
            return false;
        }
        Sleep(5);
    }
}

bool RemoveName(const std::string& sPath) {
    return DeleteFileW(Wide(sPath).c_str()) != 0;
}

FolderLock::FolderLock(const std::string& sName) {
    // Folders take no byte-range locks: a mutex named after the folder's full path, in lower
    // case, as the file system matches names.
    std::wstring sFolder = Wide(sName);
    const std::size_t slash = sFolder.find_last_of(L"\\/:");
    sFolder = slash == std::wstring::npos ? std::wstring(L".") : sFolder.substr(0, slash + 1);
    const DWORD n = GetFullPathNameW(sFolder.c_str(), 0, nullptr, nullptr);
    std::wstring sFull(n, L'\0');
    const DWORD got = n == 0 ? 0 : GetFullPathNameW(sFolder.c_str(), n, &sFull[0], nullptr);
    if (got == 0 || got >= n) {
        return;
    }
    sFull.resize(got);
    unsigned long long hash = 1469598103934665603ULL;
    for (const wchar_t c : sFull) {
        hash = (hash ^ static_cast<unsigned long long>(towlower(c))) * 1099511628211ULL;
    }
    std::wstring sMutex = L"Local\\velum-folder-";
    for (int shift = 60; shift >= 0; shift -= 4) {
        sMutex += L"0123456789abcdef"[(hash >> shift) & 0xF];
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, sMutex.c_str());
    if (mutex == nullptr) {
        return;
    }
    const DWORD wait = WaitForSingleObject(mutex, INFINITE);
    // An abandoned mutex is owned all the same: its holder died.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return;
    }
    m_held = reinterpret_cast<std::intptr_t>(mutex);
}

FolderLock::~FolderLock() {
    if (m_held != -1) {
        ReleaseMutex(reinterpret_cast<HANDLE>(m_held));
        CloseHandle(reinterpret_cast<HANDLE>(m_held));
    }
}

std::vector<std::string> NamesStartingWith(const std::string& sFolder, const std::string& sPrefix) {
    std::vector<std::string> names;
    const std::wstring sPattern = Wide((sFolder.empty() ? std::string(".") : sFolder) + "\\*");
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(sPattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        // The prefix is ASCII: a name that does not convert is not one of ours.
        char szName[MAX_PATH * 4] = {0};
        BOOL lossy = FALSE;
        if (WideCharToMultiByte(CP_ACP, 0, found.cFileName, -1, szName, sizeof szName, nullptr,
                                &lossy) > 0 &&
            lossy == FALSE) {
            const std::string name = szName;
            if (name.compare(0, sPrefix.size(), sPrefix) == 0) {
                names.push_back(name);
            }
        }
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    return names;
}

bool CopyBytes(int fdIn, long long from, int fdOut, long long to, long long n) {
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min(n, 1LL << 22)));
    while (n > 0) {
        const auto want =
            static_cast<unsigned int>(std::min(n, static_cast<long long>(chunk.size())));
        // The source position is set anew for each piece, because WriteAt moves the position of
        // fdOut, which may be the same descriptor.
        if (_lseeki64(fdIn, from, SEEK_SET) != from) {
            return false;
        }
        const int r = _read(fdIn, chunk.data(), want);
        // An end of the source before n bytes is a failure too.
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
    return !Fails(Call::Fdatasync) && _commit(fd) == 0;
}

unsigned long long RandomBits() {
    std::random_device random;
    return (static_cast<unsigned long long>(random()) << 32) ^ random();
}

Kind KindOf(const std::string& sPath, bool bFollowLinks) {
    if (IsDeviceName(sPath)) {
        return Kind::Other;
    }
    const std::wstring sWide = Wide(sPath);
    const DWORD attributes = GetFileAttributesW(sWide.c_str());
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
    HANDLE h = CreateFileW(sWide.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return Kind::Regular;
    }
    const DWORD type = GetFileType(h);
    CloseHandle(h);
    return type == FILE_TYPE_DISK ? Kind::Regular : Kind::Other;
}

std::string NameFault(const std::string& sName) {
    // A drive letter's colon, and the one of the long-name prefix's drive, are the only ones.
    std::size_t from = sName.compare(0, 4, "\\\\?\\") == 0 ? 4 : 0;
    if (sName.size() > from + 1 && sName[from + 1] == ':' &&
        std::isalpha(static_cast<unsigned char>(sName[from])) != 0) {
        from += 2;
    }
    if (sName.find(':', from) != std::string::npos) {
        return ", a ':' past the drive letter names a stream of another file";
    }
    // Each part of the path: the system drops the dots and blanks that end one ("." and ".."
    // are folders of their own).
    std::size_t start = from;
    while (start <= sName.size()) {
        std::size_t end = sName.find_first_of("\\/", start);
        if (end == std::string::npos) {
            end = sName.size();
        }
        const std::string sPart = sName.substr(start, end - start);
        if (!sPart.empty() && sPart != "." && sPart != ".." &&
            (sPart.back() == '.' || sPart.back() == ' ')) {
            return ", Windows drops the dots and blanks that end a name";
        }
        start = end + 1;
    }
    return std::string();
}

std::string LastFailure() {
    return t_lastFailure == 0 ? std::string() : SystemText(t_lastFailure);
}

std::string WhyNotOpened(const std::string& sName, bool bWrite, bool bCreate) {
    // CFITSIO's fopen shares reading and writing and asks for what its mode needs.
    const DWORD access = bWrite || bCreate ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    HANDLE h = CreateFileW(Wide(sName).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           bCreate ? CREATE_NEW : OPEN_EXISTING,
                           bCreate ? FILE_FLAG_DELETE_ON_CLOSE : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A name that is not there, or a folder: CFITSIO's own text says as much.
        const DWORD attributes = GetFileAttributesW(Wide(sName).c_str());
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
            (attributes != INVALID_FILE_ATTRIBUTES &&
             (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
            return std::string();
        }
        return SystemText(code);
    }
    CloseHandle(h);
    return std::string();
}

} // namespace velum::detail::os
