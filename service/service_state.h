// SPDX-License-Identifier: MIT
// The service's process-wide records as one: what start-up, the in-process
// tests and the fuzzers reset between runs.
#pragma once

// Returns the frame assembler, the handle table, the record of client
// descriptors and the listing cursor to their start state. Closes a walk's
// directory stream; closes none of the client's descriptors.
void reset_service_state();
