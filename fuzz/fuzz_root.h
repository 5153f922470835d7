// SPDX-License-Identifier: MIT
// The throw-away root of a fuzzer process, and the seeded tree its inputs run
// against.
//
// libFuzzer and the service's code share one process, so that process holds
// nothing of the host: the process that stays outside opens the path
// arguments, stages what the run reads into detached tmpfs mounts
// (fuzz/staged_arguments.h) and copies out only the files libFuzzer names by
// their content's hash (fuzz/outside_role.h). The inside keeps the staging
// mounts, pipes to the outside as standard streams, and no other descriptor;
// it runs in a user namespace of its own, so /proc/self/map_files opens
// nothing mapped from the host.
//
// Driver modes (-jobs, -workers, -fork, -merge, -minimize_crash, ...) run no
// input themselves, only child processes of this binary: they stay on the host
// and each child enters a root of its own.
#pragma once

#include <cstdint>

#include "protocol/protocol.h"

namespace fuzz {

// The harness keeps its own descriptors from this number up, so the client's
// descriptors start at 3 in every run, whatever the arguments were. An input
// of the largest length holds fewer opens than this.
constexpr int HARNESS_DESCRIPTOR_BASE = 512;
// Moves fd to the harness's range (close-on-exec) and returns the new number.
int move_to_harness_range(int fd);

// Call from LLVMFuzzerInitialize with its own arguments. Stages the path
// arguments and rewrites them, enters the root, seeds the tree and starts the
// service's preparation. Exits with one line on stderr when the root cannot be
// built.
void enter_fuzz_root(int* argc, char*** argv);

// Call first in LLVMFuzzerTestOneInput: aborts when the process is not inside
// the root (a driver mode that unexpectedly runs an input itself).
void require_inside_root();

// Per input: the tree is restored where an earlier input changed it, the card
// is inserted, the working directory is the ufs root, no frame is pending.
void begin_input();

// Ends an input: closes the client's descriptors and the listing stream,
// clears the handle records and the assembler, then fails the input if any
// other descriptor below the harness's range was left open by the service.
void end_input();

} // namespace fuzz
