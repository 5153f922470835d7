// SPDX-License-Identifier: MIT
// Moved to the floor, channel/file_packet.h. Kept for the in-process harnesses of
// fuzz/ that still name it here; remove it once they include channel/.
#pragma once

#include "channel/file_packet.h"
