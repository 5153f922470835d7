// SPDX-License-Identifier: MIT
// The storage roots the service prepares at start.
#pragma once

#include "protocol/limits.h"

// Creates each missing root (mode 0700) and makes the ufs root the working
// directory. Results are not looked at.
void prepare_storage_roots();
