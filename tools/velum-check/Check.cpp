// SPDX-License-Identifier: MIT
// The report reads a file with plain CFITSIO and its own byte reads, never through CStarPlate,
// so that it is a second look at what the library wrote; only --repair goes through the
// library, whose read-write open is what mends a file that a killed writer left.
#include "Check.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fitsio.h>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <velum/CStarPlate.h>

namespace velum::check {
namespace {

namespace fs = std::filesystem;

const char* const kUsage =
    "Usage: velum-check [-r | --repair] FILE...\n"
    "Reports the HDUs of each FITS file, the frames that a cube counts (NAXIS3), its\n"
    "checksums (CHECKSUM and DATASUM) and what a writer that died can leave behind: bytes\n"
    "after the last HDU that no header counts, and a fill after the data that is not zeros,\n"
    "and for a cube with frame times, how many times its table holds for its frames.\n"
    "The report only reads the file.\n"
    "\n"
    "  -r, --repair   mend each file with faults as a read-write open of CStarPlate does\n"
    "                 (it drops a cube's uncounted frame, restores its checksums and makes\n"
    "                 its frame times count its frames), then\n"
    "                 report it again\n"
    "  -h, --help     print this help\n"
    "      --version  print the version\n"
    "\n"
    "Exit status: 0 when every file is sound, 1 when a file has faults (listed), 2 when a\n"
    "file cannot be read or mended, or the command line is wrong.\n";

std::string StatusText(int status) {
    char szText[FLEN_STATUS] = {0};
    ffgerr(status, szText);
    return szText;
}

std::string Plural(LONGLONG n, const std::string& word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

/// A fault, with the HDU (from 1) it lies in. bWriter: what a writer that died leaves, which a
/// read-write open of that HDU mends (or refuses with its reason).
struct Fault {
    int dHdu = 1;
    std::string sText;
    bool bWriter = false;
};

/// What one look at a file found: the lines of its report, its faults, or why it cannot be
/// read at all.
struct Look {
    std::vector<std::string> lines;
    std::vector<Fault> faults;
    std::string sUnreadable;
};

/// Up to n bytes of the file from offset on.
std::string ReadAt(std::ifstream& in, LONGLONG offset, LONGLONG n) {
    std::string bytes(static_cast<std::size_t>(n), '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(in ? bytes.size() : static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Saturates instead of overflowing: a header may declare anything.
LONGLONG Times(LONGLONG a, LONGLONG b) {
    if (a < 0 || b < 0) {
        return LLONG_MAX;
    }
    return b != 0 && a > LLONG_MAX / b ? LLONG_MAX : a * b;
}

/// The bytes of the current HDU's data before its fill, from its structure keywords, as the
/// FITS standard sizes a data unit: |BITPIX| / 8 x GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISn).
int DataBytes(fitsfile* pFits, LONGLONG& lBytes) {
    int status = 0;
    long bitpix = 0;
    long naxis = 0;
    if (ffgkyj(pFits, "BITPIX", &bitpix, nullptr, &status) != 0 ||
        ffgkyj(pFits, "NAXIS", &naxis, nullptr, &status) != 0) {
        return status;
    }
    auto optional = [&](const char* pszKey, LONGLONG lDefault) {
        LONGLONG value = lDefault;
        int keyStatus = 0;
        if (ffgkyjj(pFits, pszKey, &value, nullptr, &keyStatus) != 0) {
            value = lDefault;
        }
        return value;
    };
    const LONGLONG pcount = optional("PCOUNT", 0);
    const LONGLONG gcount = optional("GCOUNT", 1);
    int groups = 0;
    int keyStatus = 0;
    ffgkyl(pFits, "GROUPS", &groups, nullptr, &keyStatus);
    LONGLONG product = naxis > 0 ? 1 : 0;
    for (long i = 1; i <= naxis; ++i) {
        LONGLONG axis = 0;
        const std::string sKey = "NAXIS" + std::to_string(i);
        if (ffgkyjj(pFits, sKey.c_str(), &axis, nullptr, &status) != 0) {
            return status;
        }
        // Random groups: NAXIS1 is 0 and counts nothing.
        if (!(i == 1 && groups != 0 && axis == 0)) {
            product = Times(product, axis);
        }
    }
    const LONGLONG sum = product > LLONG_MAX - pcount ? LLONG_MAX : product + pcount;
    lBytes = Times(Times(std::labs(bitpix) / 8, gcount), sum);
    return 0;
}

std::string PixelType(int dType) {
    switch (dType) {
    case BYTE_IMG:
        return "unsigned 8-bit";
    case SBYTE_IMG:
        return "signed 8-bit";
    case SHORT_IMG:
        return "signed 16-bit";
    case USHORT_IMG:
        return "unsigned 16-bit";
    case LONG_IMG:
        return "signed 32-bit";
    case ULONG_IMG:
        return "unsigned 32-bit";
    case LONGLONG_IMG:
        return "signed 64-bit";
    case ULONGLONG_IMG:
        return "unsigned 64-bit";
    case FLOAT_IMG:
        return "32-bit floating-point";
    case DOUBLE_IMG:
        return "64-bit floating-point";
    default:
        return "BITPIX " + std::to_string(dType);
    }
}

/// The current HDU in a few words: its kind and geometry; a cube's NAXIS3 is its frame count.
std::string Describe(fitsfile* pFits, int dHduType, bool& bCube) {
    int status = 0;
    bCube = false;
    if (dHduType == ASCII_TBL || dHduType == BINARY_TBL) {
        LONGLONG rows = 0;
        int cols = 0;
        ffgnrwll(pFits, &rows, &status);
        ffgncl(pFits, &cols, &status);
        return std::string(dHduType == ASCII_TBL ? "ASCII" : "binary") + " table, " +
               Plural(rows, "row") + " x " + Plural(cols, "column");
    }
    int bitpix = 0;
    int naxis = 0;
    LONGLONG axes[9] = {0};
    int type = 0;
    ffgiprll(pFits, 9, &bitpix, &naxis, axes, &status);
    ffgiet(pFits, &type, &status);
    const bool bCompressed = fits_is_compressed_image(pFits, &status) != 0;
    if (status != 0) {
        return "image (" + StatusText(status) + ")";
    }
    std::string sText = bCompressed ? "tile-compressed image" : "image";
    if (naxis == 0) {
        return sText + " without pixels (NAXIS 0)";
    }
    if (naxis == 2 || naxis == 3) {
        sText += " " + Plural(axes[1], "row") + " x " + Plural(axes[0], "column");
        if (naxis == 3) {
            bCube = true;
            sText += ", " + Plural(axes[2], "frame") + " (NAXIS3)";
        }
    } else {
        sText += " of NAXIS " + std::to_string(naxis) + ":";
        for (int i = 0; i < naxis && i < 9; ++i) {
            sText += (i == 0 ? " " : " x ") + std::to_string(axes[i]);
        }
    }
    return sText + ", " + PixelType(type);
}

/// The 32-bit ones' complement sum of the FITS checksum convention, added to lSum.
unsigned long OnesSum(const std::string& sBytes, unsigned long lSum) {
    unsigned long long sum = lSum;
    for (std::size_t i = 0; i + 4 <= sBytes.size(); i += 4) {
        unsigned long word = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            word = (word << 8) | static_cast<unsigned char>(sBytes[i + j]);
        }
        sum += word;
    }
    while ((sum >> 32) != 0) {
        sum = (sum & 0xffffffffULL) + (sum >> 32);
    }
    return static_cast<unsigned long>(sum);
}

/// Whether the header, with the data sum that its DATASUM states, still sums to its CHECKSUM:
/// false when the header changed after the sums were written (as when a writer died between a
/// frame's count and its sums), true when only the data did.
bool HeaderAgreesWithItsSums(fitsfile* pFits, std::ifstream& in) {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    char szDatasum[FLEN_VALUE] = {0};
    int status = 0;
    if (ffghadll(pFits, &headStart, &dataStart, &dataEnd, &status) != 0 ||
        ffgkys(pFits, "DATASUM", szDatasum, nullptr, &status) != 0) {
        return false;
    }
    const unsigned long datasum = std::strtoul(szDatasum, nullptr, 10);
    const unsigned long sum = OnesSum(ReadAt(in, headStart, dataStart - headStart), datasum);
    // Both zeros of ones' complement.
    return sum == 0 || sum == 0xffffffffUL;
}

bool HasKeyword(fitsfile* pFits, const char* pszKey) {
    char szCard[FLEN_CARD] = {0};
    int status = 0;
    return ffgcrd(pFits, pszKey, szCard, &status) == 0;
}

/// CHECKSUM and DATASUM of the current HDU: a line of the report, and a fault for each that does
/// not verify.
void Checksums(fitsfile* pFits, std::ifstream& in, int dHdu, bool bDataComplete, Look& look) {
    const std::string sHdu = "HDU " + std::to_string(dHdu) + ": ";
    const bool bChecksum = HasKeyword(pFits, "CHECKSUM");
    const bool bDatasum = HasKeyword(pFits, "DATASUM");
    if (!bChecksum && !bDatasum) {
        look.lines.push_back("  checksums  " + sHdu + "none");
        return;
    }
    if (!bDataComplete) {
        look.lines.push_back("  checksums  " + sHdu +
                             "not verified, the file ends inside its data");
        return;
    }
    int dataOk = 0;
    int hduOk = 0;
    int status = 0;
    if (ffvcks(pFits, &dataOk, &hduOk, &status) != 0) {
        look.faults.push_back(
            {dHdu, sHdu + "its checksums cannot be verified: " + StatusText(status)});
        return;
    }
    std::string sLine;
    if (dataOk == 1 && hduOk == 1) {
        sLine = "CHECKSUM and DATASUM verify";
    } else {
        std::string sVerified;
        if (hduOk == 1) {
            sVerified = "CHECKSUM verifies";
        }
        if (dataOk == 1) {
            sVerified = "DATASUM verifies";
        }
        sLine = sVerified.empty() ? "present" : sVerified;
        if (!bChecksum) {
            sLine += ", no CHECKSUM";
        }
        if (!bDatasum) {
            sLine += ", no DATASUM";
        }
    }
    look.lines.push_back("  checksums  " + sHdu + sLine);
    // Sums that a writer left behind its header: a read-write open sums them again. Sums that
    // the header still agrees with tell of bytes changed after them, which a fresh sum would
    // bless.
    const bool bWriter = hduOk < 0 && bDatasum && !HeaderAgreesWithItsSums(pFits, in);
    if (dataOk < 0) {
        look.faults.push_back({dHdu, sHdu + "DATASUM does not match its data", bWriter});
    }
    if (hduOk < 0) {
        look.faults.push_back({dHdu, sHdu + "CHECKSUM does not match the HDU", bWriter});
    }
}

/// One HDU: its line, the checks of its extent and fill against the file, its checksums. Sets
/// lDataEnd to where its data unit ends.
void LookAtHdu(fitsfile* pFits, std::ifstream& in, LONGLONG lSize, int dHdu, bool& bCube,
               LONGLONG& lDataEnd, Look& look) {
    const std::string sHdu = "HDU " + std::to_string(dHdu);
    int hduType = IMAGE_HDU;
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG bytes = 0;
    int status = 0;
    ffghdt(pFits, &hduType, &status);
    ffghadll(pFits, &headStart, &dataStart, &lDataEnd, &status);
    if (status != 0 || (status = DataBytes(pFits, bytes)) != 0) {
        look.faults.push_back({dHdu, sHdu + " cannot be measured: " + StatusText(status)});
        lDataEnd = lSize;
        return;
    }
    const std::string sText = Describe(pFits, hduType, bCube);
    look.lines.push_back("  " + sHdu + "      " + sText + "; bytes " + std::to_string(headStart) +
                         " to " + std::to_string(lDataEnd));
    const LONGLONG dataEnd = bytes > LLONG_MAX - dataStart ? LLONG_MAX : dataStart + bytes;
    if (dataEnd > lSize) {
        look.faults.push_back({dHdu,
                               sHdu + ": the file ends " + Plural(dataEnd - lSize, "byte") +
                                   " before the end of its data (cut short)",
                               true});
    } else if (lDataEnd > lSize) {
        look.faults.push_back(
            {dHdu,
             sHdu + ": the file ends " + Plural(lDataEnd - lSize, "byte") +
                 " short of its last record's fill (its size is no multiple of 2880)",
             true});
    }
    if (dataEnd < lDataEnd && dataEnd < lSize) {
        const std::string sFill = ReadAt(in, dataEnd, std::min(lDataEnd, lSize) - dataEnd);
        // An ASCII table's fill is blanks, every other one zeros.
        const char expected = hduType == ASCII_TBL ? ' ' : '\0';
        const std::size_t bad = sFill.find_first_not_of(expected);
        if (bad != std::string::npos) {
            look.faults.push_back({dHdu,
                                   sHdu + ": the fill after its data is not all " +
                                       (expected == ' ' ? "blanks" : "zeros") + " (from byte " +
                                       std::to_string(dataEnd + static_cast<LONGLONG>(bad)) +
                                       " on)",
                                   true});
        }
    }
    Checksums(pFits, in, dHdu, dataEnd <= lSize, look);
}

/// A cube with frame times: an empty primary HDU, the table FRAMETIMES, the cube. Its line says
/// how many times there are for how many frames; a writer that died between a frame's time and
/// its count leaves one more, which the cube's read-write open gives back.
void FrameTimes(fitsfile* pFits, int dHdus, Look& look) {
    int status = 0;
    int naxis = -1;
    ffmahd(pFits, 1, nullptr, &status);
    ffgidm(pFits, &naxis, &status);
    if (dHdus != 3 || status != 0 || naxis != 0 ||
        ffmnhd(pFits, BINARY_TBL, const_cast<char*>("FRAMETIMES"), 0, &status) != 0) {
        return;
    }
    int tableHdu = 0;
    LONGLONG rows = 0;
    ffghdn(pFits, &tableHdu);
    ffgnrwll(pFits, &rows, &status);
    LONGLONG axes[3] = {0, 0, 0};
    int bitpix = 0;
    char szValue[FLEN_VALUE] = {0};
    char szComment[FLEN_COMMENT] = {0};
    if (tableHdu != 2 || ffmahd(pFits, 3, nullptr, &status) != 0 ||
        ffgiprll(pFits, 3, &bitpix, &naxis, axes, &status) != 0 || naxis != 3) {
        return;
    }
    ffgkey(pFits, "NAXIS3", szValue, szComment, &status);
    // A new cube counts its first frame before a frame was written to it.
    const LONGLONG frames =
        std::strcmp(szComment, "length of data axis 3, first frame not written") == 0 ? 0 : axes[2];
    look.lines.push_back("  times      HDU 2: " + Plural(rows, "frame time") + " for " +
                         Plural(frames, "frame"));
    if (rows != frames) {
        look.faults.push_back({3,
                               "HDU 2: " + Plural(rows, "frame time") + " for " +
                                   Plural(frames, "frame") + " of HDU 3",
                               true});
    }
}

Look LookAt(const std::string& sPath) {
    Look look;
    std::error_code error;
    const fs::file_status st = fs::status(sPath, error);
    if (st.type() == fs::file_type::not_found) {
        look.sUnreadable = "no such file";
        return look;
    }
    if (error) {
        look.sUnreadable = error.message();
        return look;
    }
    // A FIFO or a device would block the read, or never end.
    if (!fs::is_regular_file(st)) {
        look.sUnreadable = "not a regular file";
        return look;
    }
    const auto size = static_cast<LONGLONG>(fs::file_size(sPath, error));
    std::ifstream in(sPath, std::ios::binary);
    if (error || !in) {
        look.sUnreadable = error ? error.message() : "cannot be opened for reading";
        return look;
    }
    // CFITSIO would decompress the whole file into memory; the sizes would be another file's.
    const std::string sMagic = ReadAt(in, 0, 4);
    if ((sMagic.size() >= 2 && sMagic[0] == '\x1f') || sMagic.rfind("PK\x03\x04", 0) == 0 ||
        sMagic.rfind("BZh", 0) == 0) {
        look.sUnreadable = "compressed; velum-check reads uncompressed FITS files";
        return look;
    }
    fitsfile* pFits = nullptr;
    int status = 0;
    // The name as it is: no extended syntax, no filter, no copy in memory.
    if (ffdkopn(&pFits, sPath.c_str(), READONLY, &status) != 0) {
        look.sUnreadable = StatusText(status);
        return look;
    }
    int hdu = 1;
    for (;; ++hdu) {
        bool bCube = false;
        LONGLONG dataEnd = 0;
        LookAtHdu(pFits, in, size, hdu, bCube, dataEnd, look);
        if (dataEnd >= size) {
            break;
        }
        if (ReadAt(in, dataEnd, 8) != "XTENSION") {
            std::string sText = "HDU " + std::to_string(hdu) + ": " +
                                Plural(size - dataEnd, "byte") + " after its data (from byte " +
                                std::to_string(dataEnd) + " on) that no header counts";
            if (bCube) {
                sText += ": the frame of a writer that died";
            }
            look.faults.push_back({hdu, sText, true});
            break;
        }
        int hduType = 0;
        if (ffmahd(pFits, hdu + 1, &hduType, &status) != 0) {
            look.faults.push_back({hdu, "HDU " + std::to_string(hdu + 1) + " (from byte " +
                                            std::to_string(dataEnd) +
                                            ") cannot be read: " + StatusText(status)});
            break;
        }
    }
    status = 0;
    FrameTimes(pFits, hdu, look);
    ffclos(pFits, &status);
    look.lines.insert(look.lines.begin(),
                      sPath + ": " + Plural(size, "byte") + ", " + Plural(hdu, "HDU"));
    for (const Fault& fault : look.faults) {
        look.lines.push_back("  fault      " + fault.sText);
    }
    look.lines.push_back("  result     " +
                         (look.faults.empty()
                              ? std::string("sound")
                              : Plural(static_cast<LONGLONG>(look.faults.size()), "fault")));
    return look;
}

/// Reports one file (and mends it when asked to): its exit status.
int CheckFile(const std::string& sPath, bool bRepair, std::ostream& out, std::ostream& err) {
    Look look = LookAt(sPath);
    if (!look.sUnreadable.empty()) {
        err << "velum-check: " << sPath << ": cannot be read: " << look.sUnreadable << '\n';
        return kUnreadable;
    }
    for (const std::string& sLine : look.lines) {
        out << sLine << '\n';
    }
    if (look.faults.empty()) {
        if (bRepair) {
            out << "  repair     nothing to repair\n";
        }
        return kSound;
    }
    if (!bRepair) {
        return kFaults;
    }
    // Sums that fail beside nothing a dead writer leaves mean bytes that changed after they were
    // summed: a read-write open may sum them afresh, which would bless whatever the file holds.
    std::set<int> hdus;
    std::set<int> left;
    for (const Fault& fault : look.faults) {
        (fault.bWriter ? hdus : left).insert(fault.dHdu);
    }
    for (const int hdu : left) {
        if (hdus.count(hdu) == 0) {
            out << "  repair     HDU " << hdu
                << " left as it is: no writer that died leaves these faults (sums that its"
                   " header agrees with, but not its data, tell of data changed after the sum)\n";
        }
    }
    if (hdus.empty()) {
        return kFaults;
    }
    for (const int hdu : hdus) {
        // The primary HDU by the plain name, as a client opens it; an extension by its number.
        const std::string sName = hdu == 1 ? sPath : sPath + "[" + std::to_string(hdu - 1) + "]";
        try {
            CStarPlate plate(sName.c_str(), CStarPlate::READWRITEMODE);
        } catch (const std::exception& e) {
            out.flush();
            err << "velum-check: " << sPath << ": cannot repair HDU " << hdu << ": " << e.what()
                << '\n';
            return kUnreadable;
        }
        out << "  repair     HDU " << hdu << " opened for writing and closed by CStarPlate\n";
    }
    look = LookAt(sPath);
    if (!look.sUnreadable.empty()) {
        err << "velum-check: " << sPath << ": cannot be read after the repair: " << look.sUnreadable
            << '\n';
        return kUnreadable;
    }
    for (const std::string& sLine : look.lines) {
        out << sLine << '\n';
    }
    return look.faults.empty() ? kSound : kFaults;
}

} // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    bool bRepair = false;
    bool bOptions = true;
    std::vector<std::string> files;
    for (const std::string& sArg : args) {
        if (bOptions && sArg == "--") {
            bOptions = false;
        } else if (bOptions && (sArg == "-h" || sArg == "--help")) {
            out << kUsage;
            return kSound;
        } else if (bOptions && sArg == "--version") {
            out << "velum-check " << VELUM_VERSION << '\n';
            return kSound;
        } else if (bOptions && (sArg == "-r" || sArg == "--repair")) {
            bRepair = true;
        } else if (bOptions && sArg.size() > 1 && sArg[0] == '-') {
            err << "velum-check: unknown option '" << sArg << "' (see --help)\n";
            return kUnreadable;
        } else {
            files.push_back(sArg);
        }
    }
    if (files.empty()) {
        err << "velum-check: no file named (see --help)\n";
        return kUnreadable;
    }
    int worst = kSound;
    for (const std::string& sFile : files) {
        worst = std::max(worst, CheckFile(sFile, bRepair, out, err));
    }
    return worst;
}

} // namespace velum::check
