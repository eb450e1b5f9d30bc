// SPDX-License-Identifier: MIT
// CStarPlate: the queries on a const object.
#include "StarPlateDetail.h"

namespace velum {

// The queries change no field of the object; their non-const forms are the ones the
// interface has always had, so these lend them their bodies and their failures.
std::string CStarPlate::GetFilename() const {
    return const_cast<CStarPlate*>(this)->GetFilename();
}

fitsfile* CStarPlate::GetBaseFile() const {
    return m_pFits;
}

void CStarPlate::GetParameters(long* plNaxes, int* pdNaxis, int* pdBitpix) const {
    const_cast<CStarPlate*>(this)->GetParameters(plNaxes, pdNaxis, pdBitpix);
}

long CStarPlate::GetCols() const {
    return const_cast<CStarPlate*>(this)->GetCols();
}

long CStarPlate::GetRows() const {
    return const_cast<CStarPlate*>(this)->GetRows();
}

long CStarPlate::GetNumberOfFrames() const {
    return const_cast<CStarPlate*>(this)->GetNumberOfFrames();
}

int CStarPlate::GetNAxis() const {
    return const_cast<CStarPlate*>(this)->GetNAxis();
}

int CStarPlate::GetBpp() const {
    return const_cast<CStarPlate*>(this)->GetBpp();
}

} // namespace velum
