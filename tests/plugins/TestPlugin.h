// SPDX-License-Identifier: MIT
// What the test plug-ins and the tests that load them agree on beyond the plug-in contract.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/// The arguments of a plug-in's last RunCustomAlg call, exported as "TestPluginLastCall".
struct TestPluginCall {
    void* pData;
    int rows;
    int cols;
    int index;
    int arg;
    int calls;
};

#ifdef __cplusplus
}
#endif

/// Environment variable to which every test plug-in appends "+<path>;" when it is loaded and
/// "-<path>;" when it is unloaded, <path> being the name that the loader knows it by.
#define TEST_PLUGIN_EVENTS "VELUM_TEST_PLUGIN_EVENTS"

#ifdef __cplusplus
#include <string>
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cstdlib>
#endif

/// The events so far. On Windows through the process's environment block, since a C runtime
/// keeps a copy of its own that another runtime in the process does not see.
inline std::string TestPluginEvents() {
#if defined(_WIN32)
    const DWORD dwSize = GetEnvironmentVariableA(TEST_PLUGIN_EVENTS, nullptr, 0);
    if (dwSize == 0) {
        return "";
    }
    std::string s(dwSize, '\0');
    s.resize(GetEnvironmentVariableA(TEST_PLUGIN_EVENTS, s.data(), dwSize));
    return s;
#else
    const char* psz = std::getenv(TEST_PLUGIN_EVENTS);
    return psz != nullptr ? psz : "";
#endif
}

/// Replaces the events; null removes the variable.
inline void SetTestPluginEvents(const char* pszEvents) {
#if defined(_WIN32)
    SetEnvironmentVariableA(TEST_PLUGIN_EVENTS, pszEvents);
#else
    if (pszEvents != nullptr) {
        setenv(TEST_PLUGIN_EVENTS, pszEvents, 1);
    } else {
        unsetenv(TEST_PLUGIN_EVENTS);
    }
#endif
}
#endif
