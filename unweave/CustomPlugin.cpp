// SPDX-License-Identifier: MIT
// Custom algorithm plug-ins: search, load, entry points. (Placeholder until the plug-in
// search lands: no library is ever found.)
#include "platform/Platform.h"

#include <velum/CUnweave.h>

namespace velum {

bool CUnweave::FindCustomLibrary(std::string /*sDirectory*/) { return false; }

int CUnweave::GetCustomCount() {
    m_iCustomCount = 0;
    return 0;
}

void CUnweave::GetCustomInfo(int dIndex, int& dId, std::string& sName) {
    dId = dIndex + DEINTERLACE_CUSTOM;
    sName.clear();
}

void CUnweave::RunCustomAlg(void* /*pData*/, int /*dRows*/, int /*dCols*/, int /*dAlgorithm*/,
                            int /*dArg*/) {}

} // namespace velum
