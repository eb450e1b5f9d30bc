// SPDX-License-Identifier: MIT
#include "store/Beside.h"

#include "platform/Platform.h"
#include "store/Durability.h"
#include "store/Records.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace velum::detail {

namespace {

// Blank records that a rebuilt header keeps after its keywords, as a created one does.
constexpr LONGLONG HEADER_RESERVE_RECORDS = 100;

// ".velum-" and a hash of the name in its folder: the mark of every file built for it.
std::string StrayPrefix(const std::string& sName) {
    const std::string sBase = std::filesystem::path(sName).filename().string();
    unsigned long long hash = 1469598103934665603ULL;
    for (const char c : sBase) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char szHash[17] = {0};
    std::snprintf(szHash, sizeof szHash, "%016llx", hash);
    return std::string(".velum-") + szHash + "-";
}

std::string InFolder(const std::string& sFolder, const std::string& sName) {
    return sFolder.empty() ? sName : (std::filesystem::path(sFolder) / sName).string();
}

} // namespace

// CFITSIO's name syntax reads more than a file name into some names: a file type ("mem://",
// "-" for the standard streams), an extension, a filter, a compression request ("[compress]"),
// an output file in parentheses, "!" for replacing. The files such names make are not what
// the other operations, which open names through the same syntax, read back, or not files
// that they keep valid, so new files take only names that the syntax reads as themselves.
bool IsPlainFileName(const std::string& sName) {
    // CFITSIO drops blanks before a name as well as after it.
    if (sName.empty() || sName[0] == '!' || sName[0] == ' ' ||
        sName.find_first_of("[]()") != std::string::npos) {
        return false;
    }
    const ParsedName parsed = ParseName(sName);
    return parsed.bParsed && parsed.sType == "file://" && parsed.sFile == sName && !parsed.bMore;
}

std::string FolderOf(const std::string& sName) {
    return std::filesystem::path(sName).parent_path().string();
}

namespace {

// The names that files built for a name take: one per builder at a time, so that the strays
// of a name are found without listing its folder (which may hold a night's exposures).
constexpr int BUILDER_NAMES = 8;

std::string BuilderName(const std::string& sName, int k) {
    return InFolder(FolderOf(sName), StrayPrefix(sName) + static_cast<char>('0' + k));
}

// Frees the name where it holds a stray, a regular file that no builder holds locked: true
// when the name is free now. A live builder's file stays, and so does anything that no
// builder made (a folder, a link).
bool FreeOfStray(const std::string& sPath) {
    const os::Kind kind = os::KindOf(sPath, false);
    if (kind != os::Kind::Regular) {
        return kind == os::Kind::Missing;
    }
    const int fd = os::OpenToLook(sPath);
    if (fd < 0) {
        return os::KindOf(sPath, false) == os::Kind::Missing;
    }
    // A lock that can be taken belongs to nobody: its builder has gone. A builder that made its
    // file and has not locked it yet finds it gone and makes another; so the name goes while
    // the lock is held, or a builder could lock a new file of that name and lose it in between.
    // (Where the system removes no file that a descriptor holds open, it goes after the close.)
    const bool bStray = os::TryLock(fd) && os::IsSameFile(fd, sPath);
    bool bRemoved = bStray && os::RemoveName(sPath);
    os::Close(fd);
    if (bStray && !bRemoved && !os::kRenamesOpenFiles) {
        bRemoved = os::RemoveName(sPath);
    }
    return bRemoved;
}

// A builder's file, as CreateBeside's own: empty, made through our descriptor.
int MakeEmpty(const std::string& sPath, void* /*pContext*/, int& status) {
    const int fd = os::CreateNew(sPath);
    if (ClaimBuilt(fd, sPath)) {
        return fd;
    }
    os::Close(fd);
    status = fd < 0 && os::KindOf(sPath, false) == os::Kind::Missing ? FILE_NOT_CREATED : 0;
    return -1;
}

// MakeEmpty, but never at pContext's name: the name that CFITSIO still knows the rebuilt file's
// handle by where it could not take the file's own (see AnswerTo). A new file there would be opened
// as that handle, which CFITSIO shares with any open of the same name.
int MakeEmptyElsewhere(const std::string& sPath, void* pContext, int& status) {
    if (sPath == static_cast<const char*>(pContext)) {
        return -1;
    }
    return MakeEmpty(sPath, nullptr, status);
}

// A builder's file that is not to take its name, closed and removed: the folder's lock keeps
// other builders from making a file of that name between the two.
void DiscardBuilt(int fd, const std::string& sTemp) {
    const os::FolderLock folder(sTemp);
    os::Close(fd);
    os::RemoveName(sTemp);
}

// Waits until the builder that holds the name's file locked lets it go.
void WaitForBuilder(const std::string& sPath) {
    if (os::KindOf(sPath, false) != os::Kind::Regular) {
        return;
    }
    const int fd = os::OpenToLook(sPath);
    if (fd >= 0) {
        (void)os::Lock(fd);
        os::Close(fd);
    }
}

} // namespace

void RemoveStrays(const std::string& sName) {
    for (int k = 0; k < BUILDER_NAMES; ++k) {
        (void)FreeOfStray(BuilderName(sName, k));
    }
}

bool ClaimBuilt(int fd, const std::string& sTemp) {
    return fd >= 0 && os::Lock(fd) && os::IsSameFile(fd, sTemp);
}

int CreateBeside(const std::string& sName, std::string& sTemp, int& status, MakeFn fnMake,
                 void* pContext) {
    if (fnMake == nullptr) {
        fnMake = MakeEmpty;
    }
    for (int round = 0; round < BUILDER_NAMES; ++round) {
        {
            // Every builder holds the folder's lock from finding a free name to locking its file
            // there: CFITSIO's creation looks for the name before it makes it, and would open
            // (and empty) another builder's file made in between.
            const os::FolderLock folder(sName);
            for (int k = 0; k < BUILDER_NAMES; ++k) {
                sTemp = BuilderName(sName, k);
                if (!FreeOfStray(sTemp)) {
                    continue;
                }
                status = 0;
                const int fd = fnMake(sTemp, pContext, status);
                if (fd >= 0 || status != 0) {
                    return fd;
                }
            }
        }
        // Every name is a live builder's: one of them is waited for.
        WaitForBuilder(BuilderName(sName, round));
    }
    status = FILE_NOT_CREATED;
    return -1;
}

namespace {

// The handle, whose file was just renamed to sName, answers to that name, as its store allows
// (FileStore::AnswerTo): through CFITSIO's internals, or by a fresh open of the name that takes
// the handle's place.
int AnswerTo(fitsfile* pFits, const std::string& sName, int hdu, int fd, std::string& sKnownAs) {
    return StoreFor(pFits).AnswerTo(pFits, sName, hdu, fd, sKnownAs);
}

} // namespace

namespace {

// ---- Where no open file can be renamed (Windows) ----
// CFITSIO's handles are closed around the rename and the name is opened again after it. Our
// own descriptors let their files be renamed: the one on the new file keeps its lock across
// the rename, so that no other process's clean-up takes it for a stray meanwhile.

// The close pads an image's unwritten pixels with zeros, which the file sheds again: an image
// holds no fill ahead of its runs. fd is our descriptor on the handle's file.
int CloseShedding(fitsfile* pFits, int fd) {
    const long long size = os::SizeOf(fd);
    int status = 0;
    ffclos(pFits, &status);
    if (status == 0 && size >= 0 && os::SizeOf(fd) > size && !os::Truncate(fd, size)) {
        status = WRITE_ERROR;
    }
    return status;
}

int PutInPlaceClosed(fitsfile*& pFits, int& fdHeld, const std::string& sTemp,
                     const std::string& sName) {
    int status = CloseShedding(pFits, fdHeld);
    pFits = nullptr;
    if (status != 0 || !os::ReplaceName(sTemp, sName)) {
        DiscardBuilt(fdHeld, sTemp);
        fdHeld = -1;
        return status != 0 ? status : FILE_NOT_CREATED;
    }
    if (ffdkopn(&pFits, sName.c_str(), READWRITE, &status) != 0) {
        pFits = nullptr;
        return status;
    }
    // fdHeld is already on the file that now has the name.
    return 0;
}

// The handle's file closes while the handle itself, which objects share by its address, stays:
// an empty file in memory stands in it until the name is opened in it again.
int Vacate(fitsfile* pFits, int fdHeld) {
    int status = 0;
    fitsfile* pStandIn = nullptr;
    if (ffinit(&pStandIn, "mem://", &status) != 0) {
        return status;
    }
    std::swap(*pFits, *pStandIn);
    // Everything was handed over: the close adds nothing that the file keeps.
    (void)CloseShedding(pStandIn, fdHeld);
    return 0;
}

// The same file by a name that CFITSIO does not match to its open handles: "." before the
// file's own name.
std::string AnotherSpelling(const std::string& sName) {
    const std::size_t slash = sName.find_last_of("\\/:");
    const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
    return sName.substr(0, at) + ".\\" + sName.substr(at);
}

// The name opened again in the vacated handle, at its HDU; the stand-in closes. sKnownAs as for
// AnswerTo: sName where the handle answers to another spelling of it.
int Reoccupy(fitsfile* pFits, const std::string& sName, int hdu, std::string& sKnownAs) {
    sKnownAs.clear();
    int status = 0;
    fitsfile* pNamed = nullptr;
    // CFITSIO refuses to open for writing a name that this process holds open read-only (a
    // reader of the client's own, which also kept the rename from happening): the file is
    // opened by another spelling and then answers to its name where its store allows (the
    // name's own open, refused again, leaves it known as sName).
    if (ffdkopn(&pNamed, sName.c_str(), READWRITE, &status) == FILE_NOT_OPENED) {
        pNamed = nullptr;
        status = 0;
        if (ffdkopn(&pNamed, AnotherSpelling(sName).c_str(), READWRITE, &status) == 0) {
            status = StoreFor(pNamed).AnswerTo(pNamed, sName, 1, -1, sKnownAs);
        }
    }
    if (status != 0 || (hdu > 1 && ffmahd(pNamed, hdu, nullptr, &status) != 0)) {
        if (pNamed != nullptr) {
            int closeStatus = 0;
            ffclos(pNamed, &closeStatus);
        }
        return status;
    }
    std::swap(*pFits, *pNamed);
    int closeStatus = 0;
    ffclos(pNamed, &closeStatus);
    return 0;
}

// TakeOver where no open file is renamed. The new file, built in fd under sTemp, is changed by
// fnChange through a handle of its own, which closes again, and made durable; then the
// caller's handle lets go of the old file, the new one takes the name and opens in the handle.
// bRefused: the name could not be taken (another program holds the file open); the handle is
// back on the old file, untouched, and the caller makes the change in place.
int TakeOverClosed(fitsfile* pFits, int& fdHeld, int fd, const std::string& sTemp,
                   const std::string& sName, int hdu, bool bBuilt, ChangeFn fnChange,
                   void* pContext, bool& bRefused, std::string& sKnownAs) {
    bRefused = false;
    int status = 0;
    if (bBuilt && fnChange != nullptr) {
        fitsfile* pNew = nullptr;
        if (ffdkopn(&pNew, sTemp.c_str(), READWRITE, &status) != 0 ||
            (hdu > 1 && ffmahd(pNew, hdu, nullptr, &status) != 0)) {
            bBuilt = false;
        } else {
            status = fnChange(pNew, fd, pContext);
            if (status == 0) {
                status = HandOver(pNew, fd);
            }
        }
        if (pNew != nullptr) {
            const int closeStatus = CloseShedding(pNew, fd);
            status = status != 0 ? status : closeStatus;
        }
        bBuilt = bBuilt && status == 0;
    }
    if (!bBuilt || !os::DataToDisk(fd) || (status = Vacate(pFits, fdHeld)) != 0) {
        DiscardBuilt(fd, sTemp);
        return status != 0 ? status : WRITE_ERROR;
    }
    // The lock against other processes' writers goes to the new file before the old one's
    // handle lets it go; the new handle keeps it across the rename.
    os::LockForWriting(fd);
    os::Close(fdHeld);
    fdHeld = -1;
    const bool bRenamed = os::ReplaceName(sTemp, sName);
    if (bRenamed) {
        os::SyncFolderOf(sName);
    } else {
        DiscardBuilt(fd, sTemp);
        fd = -1;
        bRefused = true;
    }
    status = Reoccupy(pFits, sName, hdu, sKnownAs);
    if (status != 0) {
        os::Close(fd);
        return status;
    }
    if (bRenamed) {
        os::Unlock(fd);
        fdHeld = fd;
    } else {
        fdHeld = OpenDescriptor(pFits);
        os::LockForWriting(fdHeld);
    }
    return 0;
}

} // namespace

int PutInPlace(fitsfile*& pFits, int& fdHeld, const std::string& sTemp, const std::string& sName,
               std::string& sKnownAs) {
    // A new file's cube is not its first HDU where a table of frame times comes before it.
    int hdu = 1;
    ffghdn(pFits, &hdu);
    if (os::kRenamesOpenFiles) {
        // The open file takes the name. From the rename on the new file is in place and valid:
        // a padding that could not be shed leaves it whole, not broken.
        if (!os::ReplaceName(sTemp, sName)) {
            return FILE_NOT_CREATED;
        }
        (void)AnswerTo(pFits, sName, hdu, fdHeld, sKnownAs);
        return 0;
    }
    int status = PutInPlaceClosed(pFits, fdHeld, sTemp, sName);
    if (status == 0 && hdu > 1) {
        ffmahd(pFits, hdu, nullptr, &status);
    }
    return status;
}

namespace {

// The file built in fd under sTemp (bBuilt: all its bytes are there and durable) is opened,
// changed by fnChange if given, and put in sName's place; pFits then stands for it, and the
// old file, no longer named, is closed. Whatever fails before the rename leaves sName as it
// was and removes the new file.
int TakeOver(fitsfile* pFits, int& fdHeld, int fd, const std::string& sTemp,
             const std::string& sName, int hdu, bool bBuilt, ChangeFn fnChange, void* pContext,
             std::string& sKnownAs) {
    int status = 0;
    fitsfile* pNew = nullptr;
    if (bBuilt && (ffdkopn(&pNew, sTemp.c_str(), READWRITE, &status) != 0 ||
                   (hdu > 1 && ffmahd(pNew, hdu, nullptr, &status) != 0))) {
        bBuilt = false;
    }
    if (bBuilt && fnChange != nullptr) {
        status = fnChange(pNew, fd, pContext);
        if (status == 0) {
            status = HandOver(pNew, fd);
        }
        bBuilt = status == 0 && os::DataToDisk(fd);
    }
    if (!bBuilt || !os::ReplaceName(sTemp, sName)) {
        if (pNew != nullptr) {
            int closeStatus = 0;
            ffclos(pNew, &closeStatus);
        }
        DiscardBuilt(fd, sTemp);
        return status != 0 ? status : WRITE_ERROR;
    }
    os::SyncFolderOf(sName);
    // The caller's handle takes the new file; the old one, no longer named, closes.
    std::swap(*pFits, *pNew);
    int closeStatus = 0;
    ffclos(pNew, &closeStatus);
    status = AnswerTo(pFits, sName, hdu, fd, sKnownAs);
    // The new file keeps its builder's lock, as the writer's: it had it before it took the name.
    os::Close(fdHeld);
    fdHeld = fd;
    return status;
}

} // namespace

int ChangeBeside(fitsfile* pFits, int& fdHeld, ChangeFn fnChange, void* pContext,
                 std::string& sKnownAs, bool* pbInPlace) {
    if (pbInPlace != nullptr) {
        *pbInPlace = false;
    }
    // Where the file has no descriptor of ours, or a second open of the name in this process
    // would stay on the old file, the change is made in place.
    if (fdHeld < 0 || SharedWithAnotherHandle(pFits)) {
        if (pbInPlace != nullptr) {
            *pbInPlace = true;
        }
        return fnChange(pFits, fdHeld, pContext);
    }
    int status = HandOver(pFits, fdHeld);
    int hdu = 0;
    char szName[FLEN_FILENAME] = {0};
    ffghdn(pFits, &hdu);
    ffflnm(pFits, szName, &status);
    const long long size = os::SizeOf(fdHeld);
    if (status != 0 || size < 0) {
        return status != 0 ? status : READ_ERROR;
    }
    const std::string sName = sKnownAs.empty() ? std::string(szName) : sKnownAs;
    std::string sTemp;
    const int fd = CreateBeside(sName, sTemp, status, MakeEmptyElsewhere, szName);
    if (fd < 0) {
        return FILE_NOT_CREATED;
    }
    const bool bCopied = os::CopyBytes(fdHeld, 0, fd, 0, size);
    if (!os::kRenamesOpenFiles) {
        bool bRefused = false;
        status = TakeOverClosed(pFits, fdHeld, fd, sTemp, sName, hdu, bCopied, fnChange, pContext,
                                bRefused, sKnownAs);
        if (status != 0 || !bRefused) {
            return status;
        }
        if (pbInPlace != nullptr) {
            *pbInPlace = true;
        }
        return fnChange(pFits, fdHeld, pContext);
    }
    return TakeOver(pFits, fdHeld, fd, sTemp, sName, hdu, bCopied, fnChange, pContext, sKnownAs);
}

int GrowHeaderBeside(fitsfile* pFits, int& fdHeld, long lRecords, std::string& sKnownAs) {
    int exist = 0;
    int more = 0;
    int status = 0;
    if (ffghsp(pFits, &exist, &more, &status) != 0) {
        return status;
    }
    // A header still open (no data unit yet) grows by itself; a name that is no plain file
    // has no descriptor here; a second open of the name in this process would stay on the old
    // file. CFITSIO grows those in place.
    if (more < 0 || more >= lRecords) {
        return 0;
    }
    if (fdHeld < 0 || SharedWithAnotherHandle(pFits)) {
        // In place: the room is proven first.
        return MakeRoomForRecords(pFits, fdHeld, lRecords);
    }
    if ((status = HandOver(pFits, fdHeld)) != 0) {
        return status;
    }
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    int hdu = 0;
    char szName[FLEN_FILENAME] = {0};
    ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status);
    ffghdn(pFits, &hdu);
    ffflnm(pFits, szName, &status);
    const long long size = os::SizeOf(fdHeld);
    if (status != 0 || size < 0) {
        return status != 0 ? status : READ_ERROR;
    }
    const std::string sName = sKnownAs.empty() ? std::string(szName) : sKnownAs;
    const LONGLONG keysEnd = headStart + static_cast<LONGLONG>(exist) * CARD;
    const LONGLONG records = exist + lRecords + HEADER_RESERVE_RECORDS + 1;
    const LONGLONG newDataStart = headStart + (records * CARD + BLOCK - 1) / BLOCK * BLOCK;

    std::string sTemp;
    const int fd = CreateBeside(sName, sTemp, status, MakeEmptyElsewhere, szName);
    if (fd < 0) {
        return FILE_NOT_CREATED;
    }
    // The keywords, blank records, END, then every byte from the old data unit on (the HDUs
    // after it too), all in the new file before its name is; durable first, so that a power
    // cut after the rename finds the bytes under it.
    std::string sBlank(static_cast<std::size_t>(newDataStart - keysEnd), ' ');
    sBlank.replace(sBlank.size() - CARD, 3, "END");
    const bool bBuilt =
        os::CopyBytes(fdHeld, 0, fd, 0, keysEnd) &&
        os::WriteAt(fd, sBlank.data(), static_cast<long long>(sBlank.size()), keysEnd) &&
        (size <= dataStart ||
         os::CopyBytes(fdHeld, dataStart, fd, newDataStart, size - dataStart)) &&
        os::DataToDisk(fd);
    if (!os::kRenamesOpenFiles) {
        bool bRefused = false;
        status = TakeOverClosed(pFits, fdHeld, fd, sTemp, sName, hdu, bBuilt, nullptr, nullptr,
                                bRefused, sKnownAs);
        // Another program holds the file open, and Windows renames nothing over it.
        return status == 0 && bRefused ? MakeRoomForRecords(pFits, fdHeld, lRecords) : status;
    }
    return TakeOver(pFits, fdHeld, fd, sTemp, sName, hdu, bBuilt, nullptr, nullptr, sKnownAs);
}

} // namespace velum::detail
