// SPDX-License-Identifier: MIT
// The fuzzer's file arguments, staged: before the root is entered, the
// process that stays outside opens every host path libFuzzer would use, copies
// what the run reads into detached tmpfs mounts (the staging area) and rewrites
// the arguments to /proc/self/fd/N paths into them. The inside keeps only the
// staging mounts; the host's descriptors never enter the root. What libFuzzer
// writes there is copied out by the outside (fuzz/outside_role.h).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace fuzz {

// A staging directory whose new files go to a host directory.
struct staged_dir {
    int staged_fd = -1;    // the staging mount's root (O_PATH)
    int host_fd = -1;      // the host directory
    std::string host_path; // for messages
    enum use { corpus, artifacts, features } kind = corpus;
    // Artifacts: the file part of -artifact_prefix, before "crash-<sha1>" etc.
    std::string name_prefix;
    // The names copied in: the host has them already.
    std::set<std::string> copied_in;
};

// A single file the driver named (-exact_artifact_path, -merge_control_file).
struct staged_file {
    std::string staged_name; // in the plumbing mount
    int host_dir_fd = -1;
    std::string host_name;
    std::string host_path;
    // A merge's control file: the inside only appends to it; the outside
    // appends what follows this staged header to the host file.
    bool append = false;
    bool host_existed = false;
    std::string staged_header;
};

struct staging {
    // Descriptors the inside keeps, in this order, from HARNESS_DESCRIPTOR_BASE up.
    std::vector<int> kept;
    int inputs_fd = -1;   // what the run reads, read-only once staged
    int plumbing_fd = -1; // the single files a driver named, and the stop file
    std::vector<staged_dir> dirs;
    std::vector<staged_file> files;
    // -stop_file: the outside creates the staged one when the host's appears.
    int stop_host_dir_fd = -1;
    std::string stop_host_name;
    bool replaying = false;    // positional files: libFuzzer only runs them
    int executable_index = -1; // in kept: a clone of the executable's mount
    std::string executable;    // its path, where the inside attaches it
};

constexpr const char STAGED_STOP_FILE[] = "stop";

// Call outside, before the root is entered, with LLVMFuzzerInitialize's
// arguments. Exits with one line on stderr when a path cannot be staged.
staging stage_arguments(int* argc, char*** argv);

} // namespace fuzz
