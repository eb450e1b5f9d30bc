// SPDX-License-Identifier: MIT
// The files that objects of this process write, claimed by each writing object: CFITSIO would
// share one open handle between two writers of a file, and a second writer of a name would go
// on writing a file that no name reaches.
#include "StarPlateDetail.h"
#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velum {

namespace {

// The files that objects of this process have open for writing, by the plain name CFITSIO
// matches open handles by, by the file that name reached, and by the path it stood for: a file
// not made yet, or just put in its name's place, has no known file to be told by.
struct WriterClaim {
    std::string sName;
    detail::os::FileId id;
    std::string sPath;
};
std::vector<WriterClaim> g_claims;

std::string PathOf(const std::string& sName) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(sName, error);
    return error ? std::string() : path.lexically_normal().string();
}

// Held for a few comparisons at an open or a close. (No std::mutex: on Windows it would bring
// in a second definition of the threads library that CFITSIO's DLL already exports.)
class ClaimsLock {
public:
    ClaimsLock() {
        while (s_busy.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ClaimsLock(const ClaimsLock&) = delete;
    ClaimsLock& operator=(const ClaimsLock&) = delete;
    ~ClaimsLock() { s_busy.clear(std::memory_order_release); }

private:
    static std::atomic_flag s_busy;
};
std::atomic_flag ClaimsLock::s_busy = ATOMIC_FLAG_INIT;

bool ClaimedLocked(const std::string& sName, const detail::os::FileId& id,
                   const std::string& sPath) {
    return std::any_of(g_claims.begin(), g_claims.end(), [&](const WriterClaim& claim) {
        return claim.sName == sName || detail::os::SameFile(claim.id, id) ||
               (!sPath.empty() && claim.sPath == sPath);
    });
}

} // namespace

std::string CStarPlate::FitsHolder::Attach(int fdOpened) {
    const std::string sFile = detail::PlainFileOf(pFits);
    if (fdOpened >= 0 && !sFile.empty() &&
        detail::os::SameFile(detail::os::IdOf(fdOpened), detail::os::IdOfName(sFile))) {
        fd = fdOpened;
    } else {
        detail::os::Close(fdOpened);
        fdLocked = -1;
        fd = detail::OpenDescriptor(pFits);
    }
    return Claim();
}

namespace {

void DropClaimLocked(const std::string& sClaimed) {
    const auto it = std::find_if(g_claims.begin(), g_claims.end(),
                                 [&](const WriterClaim& claim) { return claim.sName == sClaimed; });
    if (it != g_claims.end()) {
        g_claims.erase(it);
    }
}

} // namespace

std::string CStarPlate::FitsHolder::Claim() {
    int mode = READONLY;
    int status = 0;
    const std::string sFile = ffflmd(pFits, &mode, &status) == 0 && mode == READWRITE
                                  ? detail::PlainFileOf(pFits)
                                  : std::string();
    if (sFile.empty()) {
        Release();
        return std::string();
    }
    const detail::os::FileId id = detail::os::IdOf(fd);
    const std::string sPath = PathOf(sFile);
    // A claim that Reserve took goes in the same step: no other claimant comes between.
    const ClaimsLock lock;
    if (!sClaimed.empty()) {
        DropClaimLocked(sClaimed);
        sClaimed.clear();
    }
    if (ClaimedLocked(sFile, id, sPath)) {
        return detail::SecondWriter(sFile);
    }
    if (fd >= 0 && fd != fdLocked) {
        if (!detail::os::LockForWriting(fd)) {
            return detail::OtherProcessWriter(sFile);
        }
        fdLocked = fd;
    }
    g_claims.push_back({sFile, id, sPath});
    sClaimed = sFile;
    return std::string();
}

std::string CStarPlate::FitsHolder::Reserve(const std::string& sName) {
    Release();
    const std::string sFile = detail::PlainFileOfName(sName);
    if (sFile.empty()) {
        return std::string();
    }
    const detail::os::FileId id = detail::os::IdOfName(sFile);
    const std::string sPath = PathOf(sFile);
    const ClaimsLock lock;
    if (ClaimedLocked(sFile, id, sPath)) {
        return detail::SecondWriter(sFile);
    }
    g_claims.push_back({sFile, id, sPath});
    sClaimed = sFile;
    return std::string();
}

void CStarPlate::FitsHolder::Rebind() {
    const detail::os::FileId id = detail::os::IdOf(fd);
    const ClaimsLock lock;
    for (WriterClaim& claim : g_claims) {
        if (!sClaimed.empty() && claim.sName == sClaimed) {
            // The rename's own flush of the folder may have failed without a word.
            bFolderSynced = bFolderSynced && detail::os::SameFile(claim.id, id);
            claim.id = id;
        }
    }
}

void CStarPlate::FitsHolder::Release() {
    if (sClaimed.empty()) {
        return;
    }
    const ClaimsLock lock;
    DropClaimLocked(sClaimed);
    sClaimed.clear();
}

} // namespace velum
