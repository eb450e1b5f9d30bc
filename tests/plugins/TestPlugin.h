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
