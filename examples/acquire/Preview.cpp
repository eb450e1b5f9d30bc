// SPDX-License-Identifier: MIT
// PNG previews through libpng's simplified writing interface.
#include "Preview.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <png.h>
#include <stdexcept>
#include <vector>

namespace acquire {

namespace {

// The value below which a fraction of the pixels lies, from a histogram of all 2^16 values.
unsigned Percentile(const std::vector<std::size_t>& vHistogram, std::size_t n, double dFraction) {
    const std::size_t target = static_cast<std::size_t>(dFraction * static_cast<double>(n));
    std::size_t seen = 0;
    for (unsigned v = 0; v < vHistogram.size(); ++v) {
        seen += vHistogram[v];
        if (seen > target) {
            return v;
        }
    }
    return static_cast<unsigned>(vHistogram.size() - 1);
}

} // namespace

void WritePreview(const std::string& sPath, const unsigned short* pFrame, int dRows, int dCols) {
    const std::size_t n = static_cast<std::size_t>(dRows) * static_cast<std::size_t>(dCols);
    std::vector<std::size_t> vHistogram(65536, 0);
    for (std::size_t i = 0; i < n; ++i) {
        ++vHistogram[pFrame[i]];
    }
    const unsigned uLow = Percentile(vHistogram, n, 0.01);
    const unsigned uHigh = std::max(uLow + 1, Percentile(vHistogram, n, 0.97));

    std::vector<png_byte> vGrey(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned v = std::clamp<unsigned>(pFrame[i], uLow, uHigh);
        vGrey[i] = static_cast<png_byte>((v - uLow) * 255u / (uHigh - uLow));
    }

    // libpng writes through a link; the link itself is replaced instead, as the FITS file's
    // is, so that the preview lands in the folder it was told and nowhere else.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(sPath, error);
    if (std::filesystem::is_symlink(status)) {
        std::filesystem::remove(sPath, error);
    } else if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw std::runtime_error("cannot write " + sPath + ": it is not a regular file");
    }

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(dCols);
    image.height = static_cast<png_uint_32>(dRows);
    image.format = PNG_FORMAT_GRAY;
    // A negative row stride makes libpng take the first row in memory as the bottom row: the
    // way FITS viewers draw an image.
    if (png_image_write_to_file(&image, sPath.c_str(), 0, vGrey.data(), -dCols, nullptr) == 0) {
        const std::string sReason = image.message;
        png_image_free(&image);
        throw std::runtime_error("cannot write " + sPath + ": " + sReason);
    }
}

} // namespace acquire
