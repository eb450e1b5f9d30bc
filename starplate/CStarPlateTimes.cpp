// SPDX-License-Identifier: MIT
// CStarPlate: cubes that keep each frame's start time and exposure (FrameTimes.h).
#include "StarPlateDetail.h"
#include "store/Beside.h"
#include "store/FrameTimes.h"

#include <limits>
#include <string>

namespace velum {

const int CStarPlate::FRAME_TIMES;

CStarPlate::CStarPlate(const char* pszFilename, int dRows, int dCols, int dBitsPerPixel, bool b3D,
                       int dFrameTimes)
    : CStarPlate(pszFilename, dRows, dCols, dBitsPerPixel, b3D, dFrameTimes, COMPRESSION_NONE) {}

void CStarPlate::Write3D(void* pData, double dStart, double dExposure) {
    // A read-only object learns of the table here: its refusal of the write comes later.
    if (m_spFits && !m_spFits->times.Present() &&
        !detail::FindTimesTable(m_spFits->fd, m_spFits->times)) {
        ThrowException("Write3D", detail::NO_FRAME_TIMES);
    }
    // The time waits in the handle for the step of Write3D that writes its row.
    struct Pending {
        FitsHolder* pFile;
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        ~Pending() {
            if (pFile != nullptr) {
                pFile->pendingTime = {std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::quiet_NaN()};
            }
        }
    } pending{m_spFits.get()};
    if (m_spFits) {
        m_spFits->pendingTime = {dStart, dExposure};
    }
    Write3D(pData);
}

std::vector<CStarPlate::FrameTime> CStarPlate::GetFrameTimes() const {
    auto* self = const_cast<CStarPlate*>(this);
    if (m_pFits == nullptr) {
        self->ThrowException("GetFrameTimes", detail::NO_FILE);
    }
    detail::TimesTable table;
    if (!detail::FindTimesTable(m_spFits->fd, table)) {
        self->ThrowException("GetFrameTimes", detail::NO_FRAME_TIMES);
    }
    // One per frame that the object shows: a writer counts a row before its frame.
    long frames = GetNumberOfFrames();
    if (m_spFits->bFirstFrameUnwritten || detail::FirstFrameUnwritten(m_pFits)) {
        frames = 0;
    }
    std::vector<detail::TimeRow> vRows;
    if (!detail::ReadTimeRows(m_spFits->fd, table, frames, vRows)) {
        self->ThrowException("GetFrameTimes", READ_ERROR);
    }
    std::vector<FrameTime> vTimes;
    vTimes.reserve(vRows.size());
    for (const detail::TimeRow& row : vRows) {
        vTimes.push_back({row.dStart, row.dExposure});
    }
    return vTimes;
}

int CStarPlate::FitsHolder::TimeRoomFor(LONGLONG lRow) {
    const LONGLONG lNeeded = lRow + 1 - times.lRows;
    if (lNeeded <= times.RowsLeft()) {
        return 0;
    }
    // As much room again as the table holds, so that rebuilds grow rarer as the night goes on.
    const LONGLONG lHeld = times.lRows + times.RowsLeft();
    const long lAdd = static_cast<long>(std::max<LONGLONG>(lNeeded, std::max<LONGLONG>(lHeld, 1)));
    long context = lAdd;
    int status = detail::ChangeBeside(pFits, fd, detail::GrowTimesRoom, &context, sKnownAs);
    provenAt.reset();
    Rebind();
    // A change made in place (Windows, with another program holding the file) is still in
    // CFITSIO's buffers, and the table is read from the file.
    if (status == 0) {
        status = Store().HandOver(pFits, fd, &provenAt);
    }
    if (status == 0 && !detail::FindTimesTable(fd, times)) {
        status = READ_ERROR;
    }
    return status;
}

bool CStarPlate::FitsHolder::PutTimes(LONGLONG lRow) const {
    const double dUnknown = std::numeric_limits<double>::quiet_NaN();
    for (LONGLONG r = times.lRows; r < lRow; ++r) {
        if (!detail::PutTimeRow(fd, times, r, dUnknown, dUnknown)) {
            return false;
        }
    }
    return detail::PutTimeRow(fd, times, lRow, pendingTime.dStart, pendingTime.dExposure);
}

} // namespace velum
