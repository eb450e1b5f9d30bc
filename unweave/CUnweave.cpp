// SPDX-License-Identifier: MIT
// CUnweave: the object, its copies, the scratch buffer and the RunAlg dispatch.
#include "FastPaths.h"
#include "platform/Platform.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <new>
#include <sstream>
#include <stdexcept>
#include <velum/CUnweave.h>

namespace velum {

namespace unweave_detail {

namespace {

std::atomic<bool> g_bFastPaths{true};

} // namespace

bool FastPaths() {
    return g_bFastPaths.load(std::memory_order_relaxed);
}

void SetFastPaths(bool bOn) {
    g_bFastPaths.store(bOn, std::memory_order_relaxed);
}

} // namespace unweave_detail

const int CUnweave::DEINTERLACE_NONE;
const int CUnweave::DEINTERLACE_PARALLEL;
const int CUnweave::DEINTERLACE_SERIAL;
const int CUnweave::DEINTERLACE_CCD_QUAD;
const int CUnweave::DEINTERLACE_IR_QUAD;
const int CUnweave::DEINTERLACE_CDS_IR_QUAD;
const int CUnweave::DEINTERLACE_HAWAII_RG;
const int CUnweave::DEINTERLACE_STA1600;
const int CUnweave::DEINTERLACE_CUSTOM;

CUnweave::CUnweave()
    : m_hCustomLib(nullptr), m_fnRunCustomAlg(nullptr), m_fnGetCustomName(nullptr),
      m_fnGetCustomCount(nullptr), m_fnGetErrorMsg(nullptr), m_iCustomCount(0) {}

CUnweave::CUnweave(const CUnweave& rOther)
    : m_pImageBuffer(rOther.m_pImageBuffer), m_hCustomLib(rOther.m_hCustomLib),
      m_fnRunCustomAlg(rOther.m_fnRunCustomAlg), m_fnGetCustomName(rOther.m_fnGetCustomName),
      m_fnGetCustomCount(rOther.m_fnGetCustomCount), m_fnGetErrorMsg(rOther.m_fnGetErrorMsg),
      m_iCustomCount(rOther.m_iCustomCount), m_spCustomLib(rOther.m_spCustomLib) {}

// NOLINTNEXTLINE(bugprone-unhandled-self-assignment): safe by the order of its steps.
CUnweave& CUnweave::operator=(const CUnweave& rOther) {
    // Take the source's holds before giving up our own, so that self-assignment keeps both.
    std::shared_ptr<unsigned short> spBuffer = rOther.m_pImageBuffer;
    std::shared_ptr<void> spLib = rOther.m_spCustomLib;
    const LibraryHandle hLib = rOther.m_hCustomLib;
    const RunCustomAlgFn fnRun = rOther.m_fnRunCustomAlg;
    const GetCustomNameFn fnName = rOther.m_fnGetCustomName;
    const GetCustomCountFn fnCount = rOther.m_fnGetCustomCount;
    const GetErrorMsgFn fnError = rOther.m_fnGetErrorMsg;
    const int iCount = rOther.m_iCustomCount;

    m_pImageBuffer = std::move(spBuffer);
    ReleaseCustomLibrary();
    m_spCustomLib = std::move(spLib);
    m_hCustomLib = hLib;
    m_fnRunCustomAlg = fnRun;
    m_fnGetCustomName = fnName;
    m_fnGetCustomCount = fnCount;
    m_fnGetErrorMsg = fnError;
    m_iCustomCount = iCount;
    return *this;
}

CUnweave::~CUnweave() {
    ReleaseCustomLibrary();
    // Every object resets the process-wide directory, also one that never loaded a library.
    platform::SetLibraryDirectory(nullptr);
}

void CUnweave::ReleaseCustomLibrary() {
    m_spCustomLib.reset();
    m_hCustomLib = nullptr;
    m_fnRunCustomAlg = nullptr;
    m_fnGetCustomName = nullptr;
    m_fnGetCustomCount = nullptr;
    m_fnGetErrorMsg = nullptr;
    m_iCustomCount = 0;
}

// NOLINTNEXTLINE(readability-non-const-parameter): the release function of a shared owner.
void CUnweave::Deleter(unsigned short* pBuffer) {
    delete[] pBuffer;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface passes them by value.
void CUnweave::ThrowException(std::string sMethod, std::string sMsg) {
    throw std::runtime_error("( CUnweave::" + (sMethod.empty() ? std::string("???") : sMethod) +
                             "() ): " + sMsg);
}

void CUnweave::RunAlg(void* pData, int dRows, int dCols, int dAlgorithm, int dArg) {
    static const char* const kAllocMsg =
        "Error in allocating temporary image buffer for deinterlacing.";

    // Negative counts would pass the allocation as a positive product and address memory
    // outside both buffers; the pixel count must fit an int.
    if (dRows < 0 || dCols < 0 ||
        static_cast<long long>(dRows) * static_cast<long long>(dCols) > INT_MAX) {
        ThrowException("RunAlg", kAllocMsg);
    }
    const std::size_t uPixels = static_cast<std::size_t>(dRows) * static_cast<std::size_t>(dCols);

    unsigned short* pBuffer = new (std::nothrow) unsigned short[uPixels];
    if (pBuffer == nullptr) {
        ThrowException("RunAlg", kAllocMsg);
    }
    // A large fresh buffer costs mostly page faults when the pass first writes it; large
    // pages take one fault where small ones take 512.
    const std::size_t uBytes = uPixels * sizeof(unsigned short);
    if (uBytes >= unweave_detail::kHugePageMinBytes && unweave_detail::FastPaths()) {
        platform::AdviseHugePages(pBuffer, uBytes);
    }
    try {
        m_pImageBuffer = std::shared_ptr<unsigned short>(pBuffer, &CUnweave::Deleter);
    } catch (const std::bad_alloc&) {
        // The shared_ptr constructor has already released pBuffer.
        ThrowException("RunAlg", kAllocMsg);
    }
    if (pData == nullptr) {
        ThrowException("RunAlg", kAllocMsg);
    }

    unsigned short* pPixels = static_cast<unsigned short*>(pData);
    switch (dAlgorithm) {
    case DEINTERLACE_NONE:
        return;
    case DEINTERLACE_PARALLEL:
        Parallel(pPixels, dRows, dCols);
        return;
    case DEINTERLACE_SERIAL:
        Serial(pPixels, dRows, dCols);
        return;
    case DEINTERLACE_CCD_QUAD:
        CCDQuad(pPixels, dRows, dCols);
        return;
    case DEINTERLACE_IR_QUAD:
        IRQuad(pPixels, dRows, dCols);
        return;
    case DEINTERLACE_CDS_IR_QUAD:
        IRQuadCDS(pPixels, dRows, dCols);
        return;
    case DEINTERLACE_HAWAII_RG:
        HawaiiRG(pPixels, dRows, dCols, dArg);
        return;
    case DEINTERLACE_STA1600:
        STA1600(pPixels, dRows, dCols);
        return;
    default:
        break;
    }

    if (m_iCustomCount > 0 && dAlgorithm >= DEINTERLACE_CUSTOM) {
        RunCustomAlg(pData, dRows, dCols, dAlgorithm, dArg);
        return;
    }
    std::ostringstream oss;
    oss << "Invalid deinterlace algorithm (" << dAlgorithm << ")!";
    ThrowException("RunAlg", oss.str());
}

} // namespace velum
