// SPDX-License-Identifier: MIT
// CUnweave: puts a multi-amplifier readout of unsigned 16-bit pixels into row-major order.
#pragma once

#include <velum/Export.h>

#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
// The module handle type without <windows.h>; the same declaration that header makes.
struct HINSTANCE__;
#endif

namespace velum {

#if defined(_WIN32)
using LibraryHandle = HINSTANCE__*;
#else
using LibraryHandle = void*;
#endif

/// Reorders, in place, a buffer of rows x cols unsigned 16-bit samples from the order in
/// which a multi-amplifier detector delivered them into row-major image order.
///
/// Every failure is thrown as a std::runtime_error whose text reads
/// "( CUnweave::<Method>() ): <reason>". Copies share the scratch buffer and the loaded
/// plug-in library; the library is unloaded when its last holder lets go.
///
/// Threads: the class takes no locks. Objects of their own, and copies of one object, may
/// run on different threads at the same time: copies that share a scratch buffer or a
/// plug-in may be used, copied, assigned and destroyed on different threads, since each
/// RunAlg takes a buffer of its own and the shared holds are counted atomically. One object
/// serves one thread at a time: RunAlg replaces its scratch buffer and the plug-in calls
/// fill its fields without synchronisation, so a single object used by several threads at
/// once gives wrong pixels and frees memory twice. Give each thread its own copy. A plug-in
/// search changes the library search directory of the whole process (Windows), and every
/// destructor resets it.
///
/// Plug-in identifiers run from DEINTERLACE_CUSTOM to INT_MAX: GetCustomCount reports at
/// most INT_MAX - 7 algorithms, whatever count the plug-in gives, and GetCustomInfo refuses
/// an index whose identifier would pass INT_MAX.
class VELUM_UNWEAVE_API CUnweave {
public:
    /// Algorithm identifiers of RunAlg.
    static const int DEINTERLACE_NONE = 0;
    static const int DEINTERLACE_PARALLEL = 1;
    static const int DEINTERLACE_SERIAL = 2;
    static const int DEINTERLACE_CCD_QUAD = 3;
    static const int DEINTERLACE_IR_QUAD = 4;
    static const int DEINTERLACE_CDS_IR_QUAD = 5;
    static const int DEINTERLACE_HAWAII_RG = 6;
    static const int DEINTERLACE_STA1600 = 7;
    /// Custom algorithm k of the plug-in has the identifier DEINTERLACE_CUSTOM + k.
    static const int DEINTERLACE_CUSTOM = 8;

    CUnweave();
    CUnweave(const CUnweave& rOther);
    CUnweave& operator=(const CUnweave& rOther);
    virtual ~CUnweave();

    /// Reorders data (rows x cols pixels) with the given algorithm; for
    /// DEINTERLACE_HAWAII_RG, arg is the number of readout channels.
    void RunAlg(void* pData, int dRows, int dCols, int dAlgorithm, int dArg = 0);

    /// Release function of the scratch buffer; accepts null.
    static void Deleter(unsigned short* pBuffer);

    /// Searches the directory for the first plug-in library and holds it.
    bool FindCustomLibrary(std::string sDirectory);
    /// Number of custom algorithms of the held plug-in (0 without one); enables their
    /// identifiers in RunAlg.
    int GetCustomCount();
    /// Identifier and name of custom algorithm dIndex.
    void GetCustomInfo(int dIndex, int& dId, std::string& sName);
    /// Runs custom algorithm dAlgorithm (an identifier from DEINTERLACE_CUSTOM up).
    void RunCustomAlg(void* pData, int dRows, int dCols, int dAlgorithm, int dArg);

    /// Entry points of a plug-in library, with C linkage.
    using RunCustomAlgFn = int (*)(void*, int, int, int, int);
    using GetCustomNameFn = int (*)(int, char*, int);
    using GetCustomCountFn = int (*)();
    using GetErrorMsgFn = int (*)(char*, int);

private:
    void Parallel(unsigned short* pData, int dRows, int dCols);
    void Serial(unsigned short* pData, int dRows, int dCols);
    void CCDQuad(unsigned short* pData, int dRows, int dCols);
    void IRQuad(unsigned short* pData, int dRows, int dCols);
    void IRQuadCDS(unsigned short* pData, int dRows, int dCols);
    void HawaiiRG(unsigned short* pData, int dRows, int dCols, int dChannels);
    void STA1600(unsigned short* pData, int dRows, int dCols);

    [[noreturn]] void ThrowException(std::string sMethod, std::string sMsg);

    void GetDirList(const std::string& sPattern, std::vector<std::string>& vNames);
    void LoadCustomLibrary(std::string sDirectory, std::string sFilename);
    bool IsCustomLibrary(LibraryHandle hLib);
    std::string GetCustomErrorMsg();
    // Gives up this object's hold on its plug-in (unloading it with the last holder) and
    // forgets the entry points and the count.
    void ReleaseCustomLibrary();

    std::shared_ptr<unsigned short> m_pImageBuffer;
    LibraryHandle m_hCustomLib;
    RunCustomAlgFn m_fnRunCustomAlg;
    GetCustomNameFn m_fnGetCustomName;
    GetCustomCountFn m_fnGetCustomCount;
    GetErrorMsgFn m_fnGetErrorMsg;
    int m_iCustomCount;

    // Joint hold on m_hCustomLib; its release function unloads the library.
    std::shared_ptr<void> m_spCustomLib;
};

} // namespace velum
