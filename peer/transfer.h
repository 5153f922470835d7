// SPDX-License-Identifier: MIT
// Whole-file transfers through open/read/write/close requests, one
// RFS_MAX_PACKET_DATA chunk per request, with progress, resume and an honest
// result: a transfer succeeds only when every reply of it succeeded, and a
// failed one says what it left at the destination.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "peer/client.h"

namespace peer {

struct transfer_progress {
    uint64_t done = 0;  // bytes at the destination so far, a resumed part included
    uint64_t total = 0; // the size the destination will have when done
    uint64_t start = 0; // where this run began (0, or the resumed size)
};
using progress_callback = std::function<void(const transfer_progress&)>;

struct transfer_options {
    // Continue from the size already at the destination: the remote size for
    // put (through lseek), the local size for get.
    bool resume = false;
    // Permission bits of a file put creates; by default the local file's.
    int create_mode = -1;
    progress_callback progress; // after each chunk, and once at the start
    // Asked before each chunk; true ends the transfer as interrupted (the
    // remote descriptor is still closed).
    std::function<bool()> interrupted;
    // A get without resume calls this with the path of its partial copy once
    // that exists, and with "" once it is gone (renamed over the target,
    // kept under its resumable name, or removed): for a signal handler that
    // must not leave it behind.
    std::function<void(const std::string&)> partial_copy;
    // How a failed put's `left` says the transfer can be continued. A caller
    // whose remote tree ends with it says so here instead.
    std::string put_resume_hint = "put -a continues it";
    // A get whose caller has just asked the stat of the remote path (to
    // tell a file from a directory) passes it here, so it is not asked again.
    std::optional<rfs_stat_record> remote_stat;
};

struct transfer_result {
    bool ok = false;
    bool interrupted = false; // ended by transfer_options::interrupted
    bool skipped = false;     // put: the local source was no regular file when opened
    uint64_t start = 0;       // the offset this run began at
    uint64_t transferred = 0; // bytes moved by this run
    uint64_t total = 0;       // the size of the source, once known
    double seconds = 0;
    std::string failure; // why it failed, one line
    // After a failure: what the destination holds now, e.g.
    // "/cache/ufs/x on the board holds 2972 of 5000 bytes (put -a continues it)"
    // or "copy is unchanged".
    std::string left;
};

// Why the protocol cannot carry a file with this size and these 512-byte
// blocks, or "" when it can: positions travel as signed 32-bit values, so a
// file of 2 GiB or more can be neither sized nor resumed. `size` is the whole
// size of a local file, or the low 32 bits a remote stat carries; blocks that
// hold 4 GiB or more tell a remote file whose size lost its high bits.
std::string uncarried_size(const std::string& path, uint64_t size, uint64_t blocks = 0);

// Local file to remote path. A failed transfer leaves what was written, so a
// later resume can continue it, and `left` says how much that is. A source
// that is no regular file once opened (a FIFO put in its place, say) is
// skipped before anything is sent; one whose size or change time moved while
// it was read fails the transfer.
transfer_result put_file(client& channel, const std::string& local_path,
                         const std::string& remote_path, const transfer_options& options = {});
// Remote path to local file. The remote path must be a regular file (its stat,
// asked here unless options.remote_stat holds it, says so and gives the size). Without
// resume the copy is written beside local_path under a temporary name and
// renamed over it only when every reply succeeded and the size is the remote
// size, so a failed get leaves local_path as it was; an interrupted one
// keeps the copy beside it as ".NAME.remotefs-partial" (`left` names it).
// With resume the rest is appended to that kept copy, renamed over
// local_path when whole, or, when there is none, to local_path itself. A
// transfer that fails removes its partial copy, a kept one included. Nothing
// is written past the size the board reported: a read that brings more
// fails the transfer at once.
transfer_result get_file(client& channel, const std::string& remote_path,
                         const std::string& local_path, const transfer_options& options = {});

} // namespace peer
