// The throw-away root of a fuzzer process, and the seeded tree its inputs run
// against.
//
// libFuzzer and the service's code share one process, but only libFuzzer may
// see the host: it reads the corpus and writes new inputs and crash
// reproducers there. So before the root is entered every path argument
// (corpus directories, -artifact_prefix, -dict, ...) is opened and rewritten to
// /proc/self/fd/N. Inside, after pivot_root, those descriptors are the only
// way back to the host, and no ordinary path leads there: the service's
// remove of "/" walks past /proc's descriptor links, which are symbolic links
// it never follows.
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

// Call from LLVMFuzzerInitialize with its own arguments. Rewrites the path
// arguments, enters the root, seeds the tree and starts the service's
// preparation. Exits with one line on stderr when the root cannot be built.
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
