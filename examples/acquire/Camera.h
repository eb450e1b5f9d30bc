// SPDX-License-Identifier: MIT
// The camera's side: the order in which a multi-amplifier detector delivers its pixels.
#pragma once

#include <string>
#include <vector>
#include <velum/CUnweave.h>

namespace acquire {

/// A built-in readout: the name a user types, the CUnweave identifier that undoes it.
struct BuiltInReadout {
    const char* pszName;     // as typed on the command line, e.g. "ccd-quad"
    int dId;                 // CUnweave::DEINTERLACE_*
    const char* pszConstant; // the identifier's name, written to the FITS header
    const char* pszLayout;   // one line for --help
};

/// Every built-in readout, in identifier order.
const std::vector<BuiltInReadout>& BuiltInReadouts();

/// The built-in readout of that name, or null.
const BuiltInReadout* FindBuiltIn(const std::string& sName);

/// Why a detector with this readout cannot deliver a rows x cols frame, or "" when it can.
std::string CheckGeometry(int dId, int dRows, int dCols, int dChannels);

/// Number of amplifiers (readout channels) working at once.
int AmplifierCount(int dId, int dChannels);

/// Plays the detector: turns a scene (row-major) into the sample order the camera delivers.
class Camera {
public:
    /// A built-in readout; the geometry must have passed CheckGeometry.
    Camera(int dId, int dRows, int dCols, int dChannels);

    /// A custom algorithm's readout, learnt by letting the algorithm reorder numbered
    /// samples: where sample s lands tells where the camera must have read it. Throws
    /// when the algorithm does more than move pixels.
    Camera(velum::CUnweave& rUnweave, int dId, int dRows, int dCols, int dArg);

    /// Fills raw (rows x cols samples) with the scene in readout order.
    void Deliver(const unsigned short* pScene, unsigned short* pRaw) const;

private:
    int m_dId;
    int m_dRows;
    int m_dCols;
    int m_dChannels;
    // For a learnt readout: pixel p of the image is delivered as sample m_vSampleOf[p].
    std::vector<unsigned int> m_vSampleOf;
};

} // namespace acquire
