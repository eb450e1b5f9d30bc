// SPDX-License-Identifier: MIT
// Compiles only when the interface takes a const object for its queries and const values for
// its writes, and when null literals still find exactly one writer.
#include <cstddef>
#include <string>
#include <vector>
#include <velum/CStarPlate.h>

namespace velum::check {

long Pixels(const CStarPlate& file);
void Store(CStarPlate& file, const std::vector<unsigned short>& frame, double exposure);

long Pixels(const CStarPlate& file) {
    long naxes[CStarPlate::NAXES_SIZE] = {0, 0, 0};
    int naxis = 0;
    int bitpix = 0;
    file.GetParameters(naxes, &naxis, &bitpix);
    const std::string name = file.GetFilename();
    const fitsfile* pFits = file.GetBaseFile();
    double exposure = 0;
    std::string text;
    long long whole = 0;
    int small = 0;
    bool logical = false;
    file.ReadKeyword("EXPTIME", exposure);
    file.ReadKeyword("OBJECT", text, &text);
    file.ReadKeyword("NAXIS1", whole, nullptr);
    file.ReadKeyword("NAXIS2", small);
    file.ReadKeyword("SIMPLE", logical);
    return file.GetRows() * file.GetCols() * (file.GetNumberOfFrames() + 1) + file.GetNAxis() +
           file.GetBpp() + static_cast<long>(name.size()) + (pFits != nullptr ? 1 : 0);
}

void Store(CStarPlate& file, const std::vector<unsigned short>& frame, const double exposure) {
    file.WriteKeyword("EXPTIME", &exposure, CStarPlate::FITS_DOUBLE_KEY, "seconds");
    file.UpdateKeyword("OBJECT", "M 31", CStarPlate::FITS_STRING_KEY, nullptr);
    const void* pAny = frame.data();
    file.Write(frame.data());
    file.Write(pAny, 4, 0);
    file.WriteSubImage(0, 0, 0, 0, frame.data());
    file.Write3D(frame.data());
    file.ReWrite3D(pAny, 0);
    // The specified forms keep taking what they took.
    file.Write(nullptr);
    file.Write(NULL, 0, 0); // NOLINT(modernize-use-nullptr): clients in C style write it so.
    file.Write3D(nullptr);
    file.WriteKeyword(nullptr, nullptr, CStarPlate::FITS_DATE_KEY, nullptr);
}

} // namespace velum::check
