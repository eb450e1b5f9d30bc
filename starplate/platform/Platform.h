// SPDX-License-Identifier: MIT
// The only place where CStarPlate meets the operating system: files, their descriptors and
// their names, stable storage, memory hints. One implementation for POSIX, one for Windows.
#pragma once

#include <string>
#include <vector>

namespace velum::detail::os {

// New files beside an old one: built under a name of their own in the same folder, then put
// in the old one's place by one rename. Descriptors are the C library's (open, _open).

/// Holds an advisory lock on fd that tells the other processes the file is being built; waits
/// for it. The lock goes with Unlock or with the descriptor (also when the process dies).
bool Lock(int fd);
/// The same without waiting: false when another holds it.
bool TryLock(int fd);
void Unlock(int fd);
/// fd and the entry path are one file.
bool IsSameFile(int fd, const std::string& sPath);
/// An existing regular file, read-only, never following a link and never waiting; or -1.
int OpenToLook(const std::string& sPath);
/// A new, empty file for reading and writing (never an existing one), or -1.
int CreateNew(const std::string& sPath);
/// Puts the entry sFrom in sTo's place, replacing what sTo held, in one step.
bool ReplaceName(const std::string& sFrom, const std::string& sTo);
bool RemoveName(const std::string& sPath);
/// Names (not paths) in the folder of sPath that start with sPrefix.
std::vector<std::string> NamesStartingWith(const std::string& sFolder, const std::string& sPrefix);
/// n bytes from position from of fdIn to position to of fdOut; false when any failed.
bool CopyBytes(int fdIn, long long from, int fdOut, long long to, long long n);
/// n bytes of p at position pos of fd; false when the system took fewer.
bool WriteBytes(int fd, const void* p, long long n, long long pos);
/// The file's size, or -1.
long long SizeOf(int fd);
/// Sets the file's size; false on failure.
bool SetSize(int fd, long long n);
/// The file's data on stable storage (not the metadata that reading it back needs no more).
bool SyncData(int fd);
/// The folder's entries (a rename in it, a new file) on stable storage.
bool SyncFolder(const std::string& sFolder);
void Close(int fd);
/// 64 random bits.
unsigned long long RandomBits();

// What a name holds, asked without opening it: a FIFO or a device must never be opened, since
// its open or its first read waits for a writer.
enum class Kind { Missing, Regular, Link, Folder, Other };
Kind KindOf(const std::string& sPath, bool bFollowLinks);

} // namespace velum::detail::os
