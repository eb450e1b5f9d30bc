// SPDX-License-Identifier: MIT
#include <velum/CUnweave.h>
