/* SPDX-License-Identifier: MIT */
/* Compiles every protocol header as freestanding C11, so the static
 * assertions hold for the firmware's compiler too. */
#include "protocol/protocol.h"
