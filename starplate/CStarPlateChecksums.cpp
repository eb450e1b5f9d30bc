// SPDX-License-Identifier: MIT
// CStarPlate: switching the kept checksums on and off, and verifying them.
#include "StarPlateDetail.h"
#include "store/Beside.h"
#include "store/Durability.h"

namespace velum {

void CStarPlate::SetChecksums(bool bOn) {
    const std::string sMethod = "SetChecksums";
    if (m_pFits == nullptr) {
        ThrowException(sMethod, detail::NO_FILE);
    }
    RequireWritable(sMethod);
    if (bOn && detail::IsTiled(m_pFits)) {
        ThrowException(sMethod, detail::TILED_NO_SUMS);
    }
    // The two records may need a larger header: the file is then rebuilt beside itself, and
    // the descriptor is the new file's.
    int status = bOn ? detail::GrowHeaderBeside(m_pFits, m_spFits->fd, 2, m_spFits->sKnownAs) : 0;
    m_spFits->Rebind();
    const detail::FileRef ref = m_spFits->Ref();
    if (status == 0) {
        status = m_spFits->sums.Switch(ref, bOn);
    }
    if (status == 0) {
        status = detail::HandOverHeader(m_pFits, ref.fd, ref.pProvenAt);
    }
    // The seal there writes both.
    Acknowledge(sMethod, status);
}

bool CStarPlate::VerifyChecksums() {
    if (m_pFits == nullptr) {
        ThrowException("VerifyChecksums", detail::NO_FILE);
    }
    bool bHold = false;
    if (const int status = detail::VerifyChecksums(m_pFits, bHold)) {
        ThrowException("VerifyChecksums", status);
    }
    return bHold;
}

} // namespace velum
