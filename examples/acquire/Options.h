// SPDX-License-Identifier: MIT
// The command line of acquire.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>

namespace acquire {

/// A command line that cannot be run; main prints it on one line and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string sAlgorithm; // "" until given
    std::string sCamera;    // "" means: the readout that the algorithm undoes
    int dRows = 2048;
    int dCols = 2048;
    int dFrames = 10;
    int dChannels = 0;  // 0 until given
    int dBits = 16;     // bits per pixel of the cube: 16 or 32
    bool bRice = false; // frames stored as Rice tiles (--compress rice)
    std::string sOutput;
    std::string sPluginDir;
    bool bPng = false;
    bool bHelp = false;
};

/// The default algorithm and the folder that holds the default output.
inline const char* const kDefaultAlgorithm = "ccd-quad";
inline const char* const kDefaultFolder = "acquire-output";

/// The caps of the command line: a side of a frame, the frames of a run, and the pixels of
/// a frame, which CUnweave counts in an int.
inline const int kMaxSide = 65536;
inline const int kMaxFrames = 100000;
inline const long long kMaxPixels = 2147483647;

/// Reads argv the getopt way (-r4, -r 4, --rows 4, --rows=4); throws UsageError for an
/// unknown option, a missing or malformed value, or a frame too large for CUnweave.
Options ParseOptions(int argc, char** argv);

void PrintUsage(std::ostream& rOut);

} // namespace acquire
