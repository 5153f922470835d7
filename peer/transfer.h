// Whole-file transfers through open/read/write/close requests, one
// MAX_PACKET_DATA chunk per request, with progress, resume and an honest
// result: a transfer succeeds only when every reply of it succeeded.
#pragma once

#include <cstdint>
#include <functional>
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
};

struct transfer_result {
    bool ok = false;
    uint64_t start = 0;       // the offset this run began at
    uint64_t transferred = 0; // bytes moved by this run
    double seconds = 0;
    std::string failure; // why it failed, one line
};

// Local file to remote path. A failed transfer leaves what was written, so a
// later resume can continue it.
transfer_result put_file(client& channel, const std::string& local_path,
                         const std::string& remote_path, const transfer_options& options = {});
// Remote path to local file; the local file is only created once the remote
// one has been opened.
transfer_result get_file(client& channel, const std::string& remote_path,
                         const std::string& local_path, const transfer_options& options = {});

} // namespace peer
