// SPDX-License-Identifier: MIT
/// @file
/// CUnweave: puts a multi-amplifier readout of unsigned 16-bit pixels into row-major order.
#pragma once

#include <memory>
#include <string>
#include <vector>
#include <velum/Export.h>

#if defined(_WIN32)
// The module handle type without <windows.h>; the same declaration that header makes.
struct HINSTANCE__;
#endif

namespace velum {

/// The handle of a loaded plug-in library: HMODULE on Windows, the dlopen handle elsewhere.
#if defined(_WIN32)
using LibraryHandle = HINSTANCE__*;
#else
using LibraryHandle = void*;
#endif

/// Reorders, in place, a buffer of rows x cols unsigned 16-bit samples from the order in
/// which a multi-amplifier detector delivered them into row-major image order.
///
/// Every failure is thrown as a std::runtime_error whose text reads
/// "( CUnweave::<Method>() ): <reason>"; the failures of an algorithm carry the name of the
/// algorithm's member ("CCDQuad", "HawaiiRG", ...). Copies share the scratch buffer and the
/// loaded plug-in library; the library is unloaded when its last holder lets go.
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
/// most INT_MAX - 7 algorithms, whatever larger count the plug-in gives, and GetCustomInfo
/// refuses a negative index and one whose identifier would pass INT_MAX.
class VELUM_UNWEAVE_API CUnweave {
public:
    /// @name Algorithm identifiers of RunAlg
    /// @{
    static const int DEINTERLACE_NONE = 0;        ///< Leaves the buffer as it is.
    static const int DEINTERLACE_PARALLEL = 1;    ///< Two amplifiers, top and bottom half.
    static const int DEINTERLACE_SERIAL = 2;      ///< Two amplifiers, left and right half.
    static const int DEINTERLACE_CCD_QUAD = 3;    ///< Four CCD quadrants read from the corners.
    static const int DEINTERLACE_IR_QUAD = 4;     ///< Four infrared quadrants.
    static const int DEINTERLACE_CDS_IR_QUAD = 5; ///< Two frames (reset, signal) of IR quadrants.
    static const int DEINTERLACE_HAWAII_RG = 6;   ///< Vertical stripes, one per readout channel.
    static const int DEINTERLACE_STA1600 = 7;     ///< Eight stripes, each read from both ends.
    /// Custom algorithm k of the plug-in has the identifier DEINTERLACE_CUSTOM + k.
    static const int DEINTERLACE_CUSTOM = 8;
    /// @}

    /// An object without scratch buffer or plug-in.
    CUnweave();
    /// Shares rOther's scratch buffer and plug-in library.
    CUnweave(const CUnweave& rOther);
    /// Shares rOther's scratch buffer and plug-in library, letting go of its own.
    CUnweave& operator=(const CUnweave& rOther);
    /// Lets go of the scratch buffer and the plug-in (unloaded with its last holder) and
    /// resets the process's library search directory that a plug-in search set.
    virtual ~CUnweave();

    /// Reorders the caller's dRows x dCols pixels in place with algorithm dAlgorithm, a
    /// DEINTERLACE_* constant or a custom identifier; for DEINTERLACE_HAWAII_RG, dArg is the
    /// number of readout channels, for a custom algorithm it is passed on. Custom identifiers
    /// work once GetCustomCount has reported a count above 0. Keeps no pointer to pData.
    /// Throws for a null buffer, a negative size, more than INT_MAX pixels or a scratch buffer
    /// that cannot be allocated ("Error in allocating temporary image buffer for
    /// deinterlacing."), for an unknown identifier, for sizes the algorithm cannot split (odd
    /// rows or cols, cols not a multiple of the channels or of 16, ...), and as RunCustomAlg
    /// does. A built-in algorithm that throws leaves the buffer unchanged; a plug-in leaves
    /// what it did.
    void RunAlg(void* pData, int dRows, int dCols, int dAlgorithm, int dArg = 0);

    /// Releases a scratch buffer allocated with new[]; accepts null.
    static void Deleter(unsigned short* pBuffer);

    /// Searches sDirectory for plug-in libraries ("*.so", sorted by name; "*.dll" on Windows,
    /// where folders of such a name are skipped) and holds the first one that exports a
    /// non-zero IS_CUSTOM_ALGORITHM, letting go of a plug-in held before. A relative
    /// sDirectory counts from the current folder. Sets the process's library search directory
    /// (Windows; to sDirectory made absolute).
    /// Returns false when no library there is a plug-in.
    /// Throws when the directory cannot be listed or holds no library ("Invalid File Handle.
    /// GetLastError reports: N") and when a library cannot be loaded (the loader's reason in
    /// parentheses, naming the file); the libraries after it are not tried.
    bool FindCustomLibrary(std::string sDirectory);
    /// Number of custom algorithms that the held plug-in reports (at most INT_MAX - 7), 0
    /// without one; a count above 0 enables their identifiers in RunAlg, and 0 or less (a
    /// negative count is returned as it is) leaves them off.
    /// Throws when the plug-in lacks its GetCustomCount export or that function throws.
    int GetCustomCount();
    /// Identifier (dIndex + DEINTERLACE_CUSTOM) and name of custom algorithm dIndex; the name
    /// is empty without a plug-in. dIndex is checked against no count.
    /// Throws for a negative index (its identifier would be a built-in's or none), for an
    /// index whose identifier would pass INT_MAX, and when the plug-in lacks its
    /// GetCustomName export or that function throws.
    void GetCustomInfo(int dIndex, int& dId, std::string& sName);
    /// Runs custom algorithm dAlgorithm (an identifier from DEINTERLACE_CUSTOM up) on the
    /// caller's pixels in place; does nothing without a plug-in.
    /// Throws when the plug-in lacks an export it needs, for an identifier below INT_MIN + 8,
    /// and with the plug-in's own text when it reports a failure or throws; the plug-in stays
    /// loaded.
    void RunCustomAlg(void* pData, int dRows, int dCols, int dAlgorithm, int dArg);

    /// The plug-in's RunCustomAlg export: data, rows, cols, index, arg; above 0 on success.
    using RunCustomAlgFn = int (*)(void*, int, int, int, int);
    /// The plug-in's GetCustomName export: index, name buffer, buffer size.
    using GetCustomNameFn = int (*)(int, char*, int);
    /// The plug-in's GetCustomCount export.
    using GetCustomCountFn = int (*)();
    /// The plug-in's GetErrorMsg export: message buffer, buffer size.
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
