// SPDX-License-Identifier: MIT
/// @file
/// Symbol visibility for the two libraries: the classes are all that is exported.
/// @def VELUM_DLL_EXPORT
/// Marks a class as exported while its library builds.
/// @def VELUM_DLL_IMPORT
/// Marks a class as imported from its library by a client.
/// @def VELUM_STARPLATE_API
/// Exports CStarPlate while the CStarPlate library builds, imports it elsewhere.
/// @def VELUM_UNWEAVE_API
/// Exports CUnweave while the CUnweave library builds, imports it elsewhere.
#pragma once

#if defined(_WIN32) || defined(__CYGWIN__)
#define VELUM_DLL_EXPORT __declspec(dllexport)
#define VELUM_DLL_IMPORT __declspec(dllimport)
#else
#define VELUM_DLL_EXPORT __attribute__((visibility("default")))
#define VELUM_DLL_IMPORT __attribute__((visibility("default")))
#endif

// The object library that a shared library is built from defines its <target>_EXPORTS
// (starplate/CMakeLists.txt, unweave/CMakeLists.txt); every client imports.
#if defined(CStarPlate_EXPORTS)
#define VELUM_STARPLATE_API VELUM_DLL_EXPORT
#else
#define VELUM_STARPLATE_API VELUM_DLL_IMPORT
#endif

#if defined(CUnweave_EXPORTS)
#define VELUM_UNWEAVE_API VELUM_DLL_EXPORT
#else
#define VELUM_UNWEAVE_API VELUM_DLL_IMPORT
#endif
