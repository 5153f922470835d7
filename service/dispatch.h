// SPDX-License-Identifier: MIT
// Dispatch: routing a received request to its command handler.
#pragma once

#include <sys/time.h>

#include "channel/file_packet.h"

// Checks a received request's header and calls its handler. Called by the
// assembler for every good frame of kind 1, after "OK" is written, with the
// wall-clock time the frame was complete.
void dispatch_packet(const file_packet& request, const timeval& arrived);
