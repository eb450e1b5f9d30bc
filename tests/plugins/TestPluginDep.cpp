// SPDX-License-Identifier: MIT
// A library that the plug-in built with PLUGIN_WITH_DEP imports, found only in the folder of
// the plug-in.
#include <velum/UnweavePlugin.h>

extern "C" VELUM_PLUGIN_EXPORT int TestPluginDepCount(void);

int TestPluginDepCount(void) {
    return 3;
}
