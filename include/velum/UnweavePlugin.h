// SPDX-License-Identifier: MIT
/// @file
/// The contract of a CUnweave plug-in library: include this header and define the five exports.
/// @def VELUM_PLUGIN_EXPORT
/// Exports a plug-in symbol, also from a build with hidden default visibility.
/// @def VELUM_PLUGIN_CALL
/// The C calling convention of the four plug-in functions (__cdecl on Windows).
#pragma once

// Plain C (C99) on purpose, so that a plug-in may be written in C or C++.
#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#define VELUM_PLUGIN_EXPORT __declspec(dllexport)
#define VELUM_PLUGIN_CALL __cdecl
#else
// Explicit, so that the exports survive a build with hidden default visibility.
#define VELUM_PLUGIN_EXPORT __attribute__((visibility("default")))
#define VELUM_PLUGIN_CALL
#endif

/// Size of the text buffers that CUnweave hands to GetCustomName and GetErrorMsg.
#define VELUM_PLUGIN_TEXT_SIZE 100

#ifdef __cplusplus
extern "C" {
#endif

/// Not 0 in a plug-in. CUnweave unloads again every library of the searched directory that
/// lacks this export or sets it to 0.
VELUM_PLUGIN_EXPORT extern int32_t IS_CUSTOM_ALGORITHM;

/// The number of algorithms offered, with the indices 0 to count - 1.
VELUM_PLUGIN_EXPORT int VELUM_PLUGIN_CALL GetCustomCount(void);

/// Writes the name of algorithm index into pszName, zero-terminated: at most size - 1
/// characters (size is VELUM_PLUGIN_TEXT_SIZE). The result is ignored.
VELUM_PLUGIN_EXPORT int VELUM_PLUGIN_CALL GetCustomName(int index, char* pszName, int size);

/// Reorders the rows x cols unsigned 16-bit pixels of pData in place with algorithm index.
/// Returns a value greater than 0 on success, 0 or less on failure. index is 8 less than the
/// client's algorithm id, whatever that was: refuse the indices you do not know.
VELUM_PLUGIN_EXPORT int VELUM_PLUGIN_CALL RunCustomAlg(void* pData, int rows, int cols, int index,
                                                       int arg);

/// Writes the reason of the last failed RunCustomAlg into pszMessage, zero-terminated: at most
/// size - 1 characters (size is VELUM_PLUGIN_TEXT_SIZE). The result is ignored.
VELUM_PLUGIN_EXPORT int VELUM_PLUGIN_CALL GetErrorMsg(char* pszMessage, int size);

#ifdef __cplusplus
}
#endif
