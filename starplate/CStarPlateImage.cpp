// SPDX-License-Identifier: MIT
#include "StarPlateDetail.h"
