// SPDX-License-Identifier: MIT
#include "Beside.h"

#include "CfitsioInternals.h"
#include "Durability.h"
#include "platform/Platform.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace velum::detail {

namespace {

// Blank records that a rebuilt header keeps after its keywords, as a created one does.
constexpr LONGLONG HEADER_RESERVE_RECORDS = 100;
constexpr LONGLONG RECORD = 80;
constexpr LONGLONG BLOCK = 2880;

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

std::string BesideName(const std::string& sName) {
    char szRandom[17] = {0};
    std::snprintf(szRandom, sizeof szRandom, "%016llx", os::RandomBits());
    return InFolder(FolderOf(sName), StrayPrefix(sName) + szRandom);
}

void RemoveStrays(const std::string& sName) {
    const std::string sFolder = FolderOf(sName);
    for (const std::string& sStray :
         os::NamesStartingWith(sFolder.empty() ? "." : sFolder, StrayPrefix(sName))) {
        const std::string sPath = InFolder(sFolder, sStray);
        if (os::KindOf(sPath, false) != os::Kind::Regular) {
            continue;
        }
        const int fd = os::OpenToLook(sPath);
        if (fd < 0) {
            continue;
        }
        // A lock that can be taken belongs to nobody: its builder has gone. A builder that
        // made its file and has not locked it yet finds it gone and makes another; so the
        // name goes while the lock is held, or that builder could lock it and find it still
        // named in between. (Windows removes no file that a descriptor holds open.)
        const bool bStray = os::TryLock(fd) && os::IsSameFile(fd, sPath);
        if (bStray && os::kRenamesOpenFiles) {
            os::RemoveName(sPath);
        }
        os::Close(fd);
        if (bStray && !os::kRenamesOpenFiles) {
            os::RemoveName(sPath);
        }
    }
}

bool ClaimBuilt(int fd, const std::string& sTemp) {
    return fd >= 0 && os::Lock(fd) && os::IsSameFile(fd, sTemp);
}

int CreateBeside(const std::string& sName, std::string& sTemp) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        sTemp = BesideName(sName);
        const int fd = os::CreateNew(sTemp);
        if (ClaimBuilt(fd, sTemp)) {
            return fd;
        }
        os::Close(fd);
    }
    return -1;
}

namespace {

// The handle, whose file was just renamed to sName, answers to that name: through CFITSIO's
// internals where the door allows, else by a fresh open of the name that takes the handle's
// place (no other handle of this process may then be named so, or CFITSIO would share it).
// CFITSIO opens no name read-write that it has open read-only, for a reader of this process:
// the handle then keeps the name it was built under, which no longer names a file, and
// sKnownAs the file's own; every later use of the name takes sKnownAs.
int AnswerTo(fitsfile* pFits, const std::string& sName, int hdu, int fd, std::string& sKnownAs) {
    sKnownAs.clear();
    if (Internals(pFits)) {
        if (!RenameHandle(pFits, sName)) {
            sKnownAs = sName;
        }
        return 0;
    }
    int status = 0;
    fitsfile* pNamed = nullptr;
    if (ffdkopn(&pNamed, sName.c_str(), READWRITE, &status) != 0 ||
        (hdu > 1 && ffmahd(pNamed, hdu, nullptr, &status) != 0)) {
        if (pNamed != nullptr) {
            int closeStatus = 0;
            ffclos(pNamed, &closeStatus);
        }
        sKnownAs = sName;
        return 0;
    }
    const long long size = os::SizeOf(fd);
    std::swap(*pFits, *pNamed);
    // The close pads an image's unwritten pixels with zeros, which the file sheds again, as in
    // PutInPlace; the handle that took its place counted the file without them. The close
    // writes nothing else (everything was handed over before the rename), so a padding that a
    // full disk cut short is shed the same way.
    int closeStatus = 0;
    ffclos(pNamed, &closeStatus);
    if (size >= 0 && os::SizeOf(fd) > size && !os::Truncate(fd, size)) {
        status = WRITE_ERROR;
    }
    return status;
}

} // namespace

int PutInPlace(fitsfile*& pFits, int& fdHeld, const std::string& sTemp, const std::string& sName,
               std::string& sKnownAs) {
    const long long size = os::SizeOf(fdHeld);
    if (os::kRenamesOpenFiles) {
        // The open file takes the name. From the rename on the new file is in place and valid:
        // a padding that could not be shed leaves it whole, not broken.
        if (!os::ReplaceName(sTemp, sName)) {
            return FILE_NOT_CREATED;
        }
        (void)AnswerTo(pFits, sName, 1, fdHeld, sKnownAs);
        return 0;
    }
    // Where no open file is renamed, the handle closes first and the name opens after. The
    // close pads an image's unwritten pixels with zeros, which the file sheds again: an image
    // holds no fill ahead of its runs.
    os::Close(fdHeld);
    fdHeld = -1;
    int status = 0;
    ffclos(pFits, &status);
    pFits = nullptr;
    if (status == 0 && size >= 0) {
        const int fd = os::Open(sTemp, true);
        if (fd < 0 || (os::SizeOf(fd) > size && !os::Truncate(fd, size))) {
            status = WRITE_ERROR;
        }
        os::Close(fd);
    }
    if (status != 0 || !os::ReplaceName(sTemp, sName)) {
        os::RemoveName(sTemp);
        return status != 0 ? status : FILE_NOT_CREATED;
    }
    if (ffdkopn(&pFits, sName.c_str(), READWRITE, &status) != 0) {
        pFits = nullptr;
        return status;
    }
    fdHeld = OpenDescriptor(pFits);
    return 0;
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
        os::Close(fd);
        os::RemoveName(sTemp);
        return status != 0 ? status : WRITE_ERROR;
    }
    os::SyncFolderOf(sName);
    // The caller's handle takes the new file; the old one, no longer named, closes.
    std::swap(*pFits, *pNew);
    int closeStatus = 0;
    ffclos(pNew, &closeStatus);
    status = AnswerTo(pFits, sName, hdu, fd, sKnownAs);
    os::Unlock(fd);
    os::Close(fdHeld);
    fdHeld = fd;
    return status;
}

} // namespace

int ChangeBeside(fitsfile* pFits, int& fdHeld, ChangeFn fnChange, void* pContext,
                 std::string& sKnownAs) {
    // Where no open file is renamed, or a second open of the name in this process would stay on
    // the old file, the change is made in place.
    if (!os::kRenamesOpenFiles || fdHeld < 0 || SharedWithAnotherHandle(pFits)) {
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
    const int fd = CreateBeside(sName, sTemp);
    if (fd < 0) {
        return FILE_NOT_CREATED;
    }
    const bool bCopied = os::CopyBytes(fdHeld, 0, fd, 0, size);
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
    if (!os::kRenamesOpenFiles || fdHeld < 0 || SharedWithAnotherHandle(pFits)) {
        // In place, where no open file is renamed: the room is proven first.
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
    const LONGLONG keysEnd = headStart + static_cast<LONGLONG>(exist) * RECORD;
    const LONGLONG records = exist + lRecords + HEADER_RESERVE_RECORDS + 1;
    const LONGLONG newDataStart = headStart + (records * RECORD + BLOCK - 1) / BLOCK * BLOCK;

    std::string sTemp;
    const int fd = CreateBeside(sName, sTemp);
    if (fd < 0) {
        return FILE_NOT_CREATED;
    }
    // The keywords, blank records, END, then every byte from the old data unit on (the HDUs
    // after it too), all in the new file before its name is; durable first, so that a power
    // cut after the rename finds the bytes under it.
    std::string sBlank(static_cast<std::size_t>(newDataStart - keysEnd), ' ');
    sBlank.replace(sBlank.size() - RECORD, 3, "END");
    const bool bBuilt =
        os::CopyBytes(fdHeld, 0, fd, 0, keysEnd) &&
        os::WriteAt(fd, sBlank.data(), static_cast<long long>(sBlank.size()), keysEnd) &&
        (size <= dataStart ||
         os::CopyBytes(fdHeld, dataStart, fd, newDataStart, size - dataStart)) &&
        os::DataToDisk(fd);
    return TakeOver(pFits, fdHeld, fd, sTemp, sName, hdu, bBuilt, nullptr, nullptr, sKnownAs);
}

} // namespace velum::detail
