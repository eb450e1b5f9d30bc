// SPDX-License-Identifier: MIT
// One plug-in source, built several times; the definitions choose what each build lacks:
// PLUGIN_MARKER (value of the marker, none when undefined), PLUGIN_NO_COUNT, PLUGIN_NO_NAME,
// PLUGIN_NO_RUN, PLUGIN_NO_ERROR, PLUGIN_FULL_TEXT (texts that fill the whole buffer) and
// PLUGIN_WITH_DEP (the count comes from a library of its own), PLUGIN_HUGE_COUNT (claims
// INT_MAX algorithms), PLUGIN_THROWS (C++ exceptions of no standard type: RunCustomAlg throws
// for index 1 after it has set its error text, GetCustomName throws for index 2, and after
// RunCustomAlg refused index 2, GetErrorMsg throws once it has written its text) and
// PLUGIN_THROWS_COUNT (GetCustomCount throws), PLUGIN_NEGATIVE_COUNT (claims -3 algorithms).
#include "TestPlugin.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <velum/UnweavePlugin.h>
#if defined(_WIN32)
#include <windows.h>
extern "C" IMAGE_DOS_HEADER __ImageBase;
#else
#include <dlfcn.h>
#endif

extern "C" {
VELUM_PLUGIN_EXPORT extern TestPluginCall TestPluginLastCall;
#ifdef PLUGIN_WITH_DEP
int TestPluginDepCount(void);
#endif
}
TestPluginCall TestPluginLastCall = {nullptr, 0, 0, 0, 0, 0};

namespace {

// What the throwing builds throw: no standard exception type.
struct [[maybe_unused]] Thrown {
    int code;
};
[[maybe_unused]] bool g_bErrorThrows = false;

// Not every build uses every piece.
[[maybe_unused]] const int kCount = 3;
[[maybe_unused]] const char* const kNames[kCount] = {"Invert", "Reverse", "Add arg"};
[[maybe_unused]] char g_szError[VELUM_PLUGIN_TEXT_SIZE] = "";

// Fills the buffer with letters, leaving no room for a zero byte.
[[maybe_unused]] void FillLetters(char* pszBuffer, int size) {
    for (int i = 0; i < size; ++i) {
        pszBuffer[i] = static_cast<char>('a' + i % 26);
    }
}

// The name of this library as the loader knows it, "" when it cannot tell.
std::string ModulePath() {
#if defined(_WIN32)
    // The image base of a module is its handle.
    char szPath[MAX_PATH];
    const DWORD dwLength =
        GetModuleFileNameA(reinterpret_cast<HMODULE>(&__ImageBase), szPath, sizeof szPath);
    return dwLength > 0 && dwLength < sizeof szPath ? std::string(szPath, dwLength) : "";
#else
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    return info.dli_fname;
#endif
}

void Record(char cWhat) {
    const std::string sPath = ModulePath();
    if (sPath.empty()) {
        return;
    }
    const std::string sEvents = TestPluginEvents() + cWhat + sPath + ";";
    SetTestPluginEvents(sEvents.c_str());
}

__attribute__((constructor)) void OnLoad() {
    Record('+');
}
__attribute__((destructor)) void OnUnload() {
    Record('-');
}

} // namespace

#ifdef PLUGIN_MARKER
int32_t IS_CUSTOM_ALGORITHM = PLUGIN_MARKER;
#endif

#ifndef PLUGIN_NO_COUNT
int GetCustomCount(void) {
#ifdef PLUGIN_WITH_DEP
    return TestPluginDepCount();
#elif defined(PLUGIN_THROWS_COUNT)
    throw Thrown{0};
#elif defined(PLUGIN_HUGE_COUNT)
    return INT_MAX;
#elif defined(PLUGIN_NEGATIVE_COUNT)
    return -3;
#else
    return kCount;
#endif
}
#endif

#ifndef PLUGIN_NO_NAME
int GetCustomName(int index, char* pszName, int size) {
#ifdef PLUGIN_FULL_TEXT
    // Index 0 fills the buffer; index 1 uses it to the last byte before the zero.
    FillLetters(pszName, index == 0 ? size : size - 1);
    return 1;
#else
#ifdef PLUGIN_THROWS
    if (index == 2) {
        throw Thrown{index};
    }
#endif
    if (index < 0 || index >= kCount) {
        return 0;
    }
    std::snprintf(pszName, static_cast<size_t>(size), "%s", kNames[index]);
    return 1;
#endif
}
#endif

#ifndef PLUGIN_NO_RUN
int RunCustomAlg(void* pData, int rows, int cols, int index, int arg) {
    TestPluginLastCall = {pData, rows, cols, index, arg, TestPluginLastCall.calls + 1};
    auto* pPixels = static_cast<unsigned short*>(pData);
    const int n = rows * cols;
#ifdef PLUGIN_THROWS
    if (index == 1) {
        std::snprintf(g_szError, sizeof g_szError, "Test plug-in threw for algorithm %d", index);
        throw Thrown{index};
    }
    g_bErrorThrows = index == 2;
    if (g_bErrorThrows) {
        std::snprintf(g_szError, sizeof g_szError, "Test plug-in fails to tell why");
        return 0;
    }
#endif
    switch (index) {
    case 0:
        for (int i = 0; i < n; ++i) {
            pPixels[i] = static_cast<unsigned short>(0xFFFF - pPixels[i]);
        }
        return 1;
    case 1:
        for (int i = 0, j = n - 1; i < j; ++i, --j) {
            const unsigned short v = pPixels[i];
            pPixels[i] = pPixels[j];
            pPixels[j] = v;
        }
        return 1;
    case 2:
        for (int i = 0; i < n; ++i) {
            pPixels[i] = static_cast<unsigned short>(pPixels[i] + arg);
        }
        return 1;
    default:
        std::snprintf(g_szError, sizeof g_szError, "Test plug-in knows no algorithm %d", index);
        return 0;
    }
}
#endif

#ifndef PLUGIN_NO_ERROR
int GetErrorMsg(char* pszMessage, int size) {
#ifdef PLUGIN_FULL_TEXT
    FillLetters(pszMessage, size);
#else
    std::snprintf(pszMessage, static_cast<size_t>(size), "%s", g_szError);
    if (g_bErrorThrows) {
        throw Thrown{-1};
    }
#endif
    return 1;
}
#endif
