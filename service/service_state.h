// SPDX-License-Identifier: MIT
// The service's process-wide records as one: what start-up, the in-process
// tests and the fuzzers reset between runs.
#pragma once

// Returns the frame assembler, the handle table, the record of client
// descriptors and the listing cursor to their start state. Closes a walk's
// directory stream; closes none of the client's descriptors. The channel
// watch is the main loop's: it outlives a reopen of the channel.
void reset_service_state();
// For a lost channel: closes every descriptor held for the client, then
// resets as above (the walk's stream closed, a half frame dropped).
void release_client_state();
