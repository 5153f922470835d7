// SPDX-License-Identifier: MIT
// The fuzzer's process that stays outside the root: outside its PID namespace
// (so invisible in the root's /proc), it alone holds the host's descriptors.
// While the inside runs it relays the inside's standard output and error and
// the driver's stop file; then it copies out what libFuzzer wrote into the
// staging area, and only that:
//  - in the output corpus, new regular files named by their content's SHA-1;
//  - in the artifact directory, new files named <prefix><kind>-<sha1 of the
//    content> for the kinds libFuzzer writes (crash, leak, timeout, oom,
//    slow-unit);
//  - the plumbing a driver (-fork, -merge, -minimize_crash) hands a child,
//    unverified, but only into the one file or directory the driver named:
//    -features_dir files (new, named by 40 hex digits), -exact_artifact_path,
//    and what the child appended to -merge_control_file.
// Files are created with O_EXCL: no host file is overwritten or removed
// (but the two single files a driver named, which are its own).
#pragma once

#include <sys/types.h>

#include "fuzz/staged_arguments.h"

namespace fuzz {

// Runs as sandbox::outside_role; returns the inside's exit status. The inside
// writes its standard output into stdout_read (shown only when show_stdout)
// and its standard error into stderr_read.
int run_outside(pid_t inside, const staging& staged, int stdout_read, int stderr_read,
                bool show_stdout);

} // namespace fuzz
