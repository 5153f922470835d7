// SPDX-License-Identifier: MIT
// Compiles every protocol header as C++17 with the project's warnings.
#include "protocol/protocol.h"
