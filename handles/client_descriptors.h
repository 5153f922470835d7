// SPDX-License-Identifier: MIT
// Which descriptors belong to the client: every one that open obtained for it
// and close has not closed yet. The descriptor commands act on these alone, so
// a stale or wrong number can never reach the channel, the log or a listing's
// directory stream. Unlike the handle table this record has no slot limit.
#pragma once

#include <cstdint>

// Descriptors at or above RFS_CLIENT_DESCRIPTOR_LIMIT cannot be recorded; open
// gives them back. It matches FD_SETSIZE, the bound the channel's select()
// lives under anyway.
#include "protocol/limits.h"

// Lowers the soft limit on open descriptors to RFS_CLIENT_DESCRIPTOR_LIMIT when it
// is higher, so the kernel refuses an open the record could not hold before
// the open creates or truncates anything. Called once at start-up.
void cap_descriptor_limit();
// Forgets every descriptor (it closes none).
void clear_client_descriptors();
// Closes every descriptor of the client and forgets it: for a peer that has
// restarted and will never close what its former self opened.
void close_client_descriptors();
// False when fd lies outside 0 .. RFS_CLIENT_DESCRIPTOR_LIMIT - 1.
bool record_client_descriptor(int32_t fd);
void forget_client_descriptor(int32_t fd);
bool is_client_descriptor(int32_t fd);
