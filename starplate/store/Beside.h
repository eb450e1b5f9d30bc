// SPDX-License-Identifier: MIT
// Files built beside the name they are to take, and put in its place by one rename: a process
// that dies at any moment leaves the name holding the old file whole or the new one, and at
// worst a stray beside it, which the next creation or open of that name removes.
#pragma once

#include <fitsio.h>
#include <string>

namespace velum::detail {

/// A name that CFITSIO's extended syntax reads as itself: no file type, extension, filter or
/// output file.
bool IsPlainFileName(const std::string& sName);

/// The folder part of a name ("" for a name without one).
std::string FolderOf(const std::string& sName);

/// Removes the files built for sName whose builders have gone: a builder holds its file's
/// lock (os::Lock) until the rename, and the lock dies with its process. A file built for
/// sName takes one of a few names that depend on sName alone, so only those are looked at.
void RemoveStrays(const std::string& sName);

/// Makes a file at sPath, a name free for it, and locks it as being built (ClaimBuilt).
/// Returns its descriptor; or -1 with status 0 when the name was taken meanwhile or the file
/// lost to another process's cleaner (another name is tried), or with the status that ends
/// the attempt.
using MakeFn = int (*)(const std::string& sPath, void* pContext, int& status);

/// A new file for sName, made beside it by fnMake (nullptr: empty, through our own
/// descriptor), locked as being built; its name in sTemp. Where every name for sName is a
/// live builder's, it waits for one to finish. Returns the descriptor, or -1 with status
/// (FILE_NOT_CREATED when no name could be had).
int CreateBeside(const std::string& sName, std::string& sTemp, int& status, MakeFn fnMake = nullptr,
                 void* pContext = nullptr);

/// True when fd, just opened on sTemp, holds the lock of a file being built and sTemp still
/// names it: a cleaner of another process may have taken the file for a stray before the lock.
bool ClaimBuilt(int fd, const std::string& sTemp);

/// Puts the handle's file, built under sTemp, in sName's place and makes the handle answer to
/// sName, or, where CFITSIO cannot name it so (a reader of this process has sName open), sets
/// sKnownAs to sName, the name that every later use takes in place of CFITSIO's. On Windows,
/// which renames no open file, pFits is closed and opened again; fdHeld, which shares
/// deletion, keeps the file's lock across the rename. Returns the CFITSIO status; on failure
/// the name holds what it held.
int PutInPlace(fitsfile*& pFits, int& fdHeld, const std::string& sTemp, const std::string& sName,
               std::string& sKnownAs);

/// Makes fnChange(handle, pContext) on a copy of the whole file built beside it, and renames
/// the copy over the file once the change is whole and durable; pFits and fdHeld then stand
/// for it as after GrowHeaderBeside. A process that dies, or a change or a copy that fails,
/// leaves the file as it was. Where the file has no descriptor of ours, and on Windows where
/// another program holds the file open, the change is made in place (*pbInPlace then true).
/// sKnownAs is the file's name where CFITSIO knows the handle by another (see PutInPlace),
/// else empty; it is kept so. Returns the CFITSIO status.
/// A change of a file: its handle, our descriptor on it, and the caller's context.
using ChangeFn = int (*)(fitsfile*, int, void*);
int ChangeBeside(fitsfile* pFits, int& fdHeld, ChangeFn fnChange, void* pContext,
                 std::string& sKnownAs, bool* pbInPlace = nullptr);

/// Before records are added to the current header: when they do not fit its blank space, the
/// file is rebuilt beside itself with a larger header and renamed over itself, and pFits and
/// fdHeld then stand for the new file (pFits stays the same pointer, so every object that
/// shares it follows). A full disk leaves the file as it was. On Windows, where another program
/// holds the file open and so keeps the rebuilt one from its name, the header grows in place
/// once its room is proven. sKnownAs as for ChangeBeside. Returns the CFITSIO status.
int GrowHeaderBeside(fitsfile* pFits, int& fdHeld, long lRecords, std::string& sKnownAs);

} // namespace velum::detail
