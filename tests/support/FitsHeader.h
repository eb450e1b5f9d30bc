// SPDX-License-Identifier: MIT
// FITS headers written by hand, so that they can declare what no library would write.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace velum::test {

/// One 80-character card in fixed format: the value ends in column 30.
inline std::string Card(const std::string& key, const std::string& value) {
    std::string card = key;
    card.resize(8, ' ');
    card += "= ";
    card += std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
    card.resize(80, ' ');
    return card;
}

/// A primary header for an image of the given axes, padded to a whole block.
inline std::string Header(int bitpix, const std::vector<long long>& axes) {
    std::string header = Card("SIMPLE", "T") + Card("BITPIX", std::to_string(bitpix)) +
                         Card("NAXIS", std::to_string(axes.size()));
    for (std::size_t i = 0; i < axes.size(); ++i) {
        header += Card("NAXIS" + std::to_string(i + 1), std::to_string(axes[i]));
    }
    std::string end = "END";
    end.resize(80, ' ');
    header += end;
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    return header;
}

/// Makes the file at path hold exactly bytes.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace velum::test
