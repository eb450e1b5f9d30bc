// SPDX-License-Identifier: MIT
// The only place where CStarPlate meets the operating system: files, their descriptors and
// their names, stable storage, memory hints. One implementation for POSIX, one for Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velum::detail::os {

// ---- Descriptors of open files ----

/// Opens a plain file for reading, or reading and writing; -1 when it cannot.
int Open(const std::string& sName, bool bWrite);
/// Close(-1) does nothing.
void Close(int fd);
/// The size that the system gives the file, or -1.
long long SizeOf(int fd);
/// Which file a descriptor or a name reaches, to tell whether two reach the same one.
struct FileId {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool known = false;
};
FileId IdOf(int fd);
FileId IdOfName(const std::string& sName);
inline bool SameFile(const FileId& a, const FileId& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

/// True where a file may be renamed while it is open (POSIX); Windows renames no open file.
extern const bool kRenamesOpenFiles;
/// True where WriteAt may place bytes past another writer's stream on the same file (POSIX
/// positioned writes); on Windows every write takes CFITSIO's stream.
extern const bool kPositionedWrites;
/// All n bytes at pos; false when the system took fewer.
bool WriteAt(int fd, const void* p, long long n, long long pos);
/// Exactly n bytes from pos; false when fewer were there.
bool ReadAt(int fd, void* p, std::size_t n, long long pos);
/// Makes the file hold bytes up to `end`, taking the space now: false when the disk or the
/// file-size limit refuses it. A file already that long is left alone.
bool ReserveTo(int fd, long long end);
/// Whether bytes from `from` to `from + n` could be taken, giving them back at once.
bool CanGrow(int fd, long long from, long long n);
bool Truncate(int fd, long long size);

// ---- Stable storage ----

/// Empty on success, else the system's reason.
std::string SyncData(int fd);
/// The folder that holds the name, so that a new entry in it is found after a power cut.
std::string SyncFolderOf(const std::string& sName);

// ---- Memory ----

/// Asks for huge pages for the whole huge pages inside a large buffer, where the system has them.
void AdviseHugePages(void* p, std::size_t bytes);

// ---- Environment ----

/// The value of an environment variable, empty when unset.
std::string Environment(const char* pszName);

// ---- Files built beside the name they are to take ----
// New files beside an old one: built under a name of their own in the same folder, then put
// in the old one's place by one rename. Descriptors are the C library's (open, _open).

/// Holds an advisory lock on fd that tells the other processes the file is being built; waits
/// for it. The lock goes with Unlock or with the descriptor (also when the process dies).
bool Lock(int fd);
/// The same without waiting: false when another holds it.
bool TryLock(int fd);
void Unlock(int fd);

// ---- One writer per file across processes ----

/// Marks fd's file as open for writing through fd, with an advisory lock that the other
/// processes' writers ask for and that dies with the descriptor (also when the process dies);
/// never waits. False only when another open of the file holds it; true also where the file
/// system keeps no such locks. On POSIX it is the lock of Lock (flock), so a file built beside
/// its name that keeps its builder's lock is marked from before it takes the name; taking it
/// again through the same descriptor changes nothing. On Windows a byte of its own, taken once
/// per descriptor.
bool LockForWriting(int fd);
/// fd and the entry path are one file.
bool IsSameFile(int fd, const std::string& sPath);
/// An existing regular file, read-only, never following a link and never waiting; or -1.
int OpenToLook(const std::string& sPath);
/// A new, empty file for reading and writing (never an existing one), or -1.
int CreateNew(const std::string& sPath);
/// Puts the entry sFrom in sTo's place, replacing what sTo held, in one step.
bool ReplaceName(const std::string& sFrom, const std::string& sTo);
bool RemoveName(const std::string& sPath);
/// While it lives, the other processes' and threads' FolderLocks of the same folder wait: a
/// lock of the folder (POSIX), a named mutex of its full path (Windows, within the session).
/// None where the system keeps no such lock (some network file systems).
class FolderLock {
public:
    explicit FolderLock(const std::string& sName);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    // The folder's descriptor (POSIX) or the mutex's handle (Windows); -1 for none.
    std::intptr_t m_held = -1;
};
/// Names (not paths) in the folder of sPath that start with sPrefix.
std::vector<std::string> NamesStartingWith(const std::string& sFolder, const std::string& sPrefix);
/// n bytes from position from of fdIn to position to of fdOut; false when any failed.
bool CopyBytes(int fdIn, long long from, int fdOut, long long to, long long n);
/// The file's data on stable storage (not the metadata that reading it back needs no more).
bool DataToDisk(int fd);
/// 64 random bits.
unsigned long long RandomBits();

// ---- Names and reasons that only Windows has ----

/// Why the system would take sName for another file than the one it names (Windows: a stream
/// after a ':', dots or blanks that end a name and are dropped), in words to follow the name
/// in a message; empty when it is what it says, and always on POSIX.
std::string NameFault(const std::string& sName);
/// The system's words for why the last ReplaceName, CreateNew or Open of this thread failed;
/// empty on POSIX, whose messages keep CFITSIO's text alone.
std::string LastFailure();
/// Why sName cannot be opened (bCreate: created) as CFITSIO opens it, in the system's words;
/// empty when it can, when it is missing or a folder (CFITSIO's text says so), and always on
/// POSIX. Nothing is left behind.
std::string WhyNotOpened(const std::string& sName, bool bWrite, bool bCreate);

// What a name holds, asked without opening it: a FIFO or a device must never be opened, since
// its open or its first read waits for a writer.
enum class Kind { Missing, Regular, Link, Folder, Other };
Kind KindOf(const std::string& sPath, bool bFollowLinks);

} // namespace velum::detail::os
