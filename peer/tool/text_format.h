// SPDX-License-Identifier: MIT
// How the tool prints the values that come back: modes, sizes, times,
// file-system types and the one-line transfer summary.
#pragma once

#include <cstdint>
#include <string>

#include "peer/transfer.h"

namespace peer_tool {

// "-rw-r--r--", "drwx------", ... from the board's st_mode bits.
std::string mode_string(uint32_t mode);
// "regular file", "directory", "symbolic link", ...
std::string file_type_name(uint32_t mode);
// A byte count of a file system: a statfs record's fields are 64 bits each,
// so a count of blocks times their size takes up to 128.
__extension__ typedef unsigned __int128 wide_count;
// The decimal digits of a count.
std::string decimal(wide_count value);
// 1536 -> "1.5K"; below 1024 the plain number.
std::string human_size(wide_count bytes);
// df's Use%: the share of used in what a user could have (used + available),
// rounded up; 0 when both are 0.
unsigned use_percent(uint64_t used, uint64_t available);
// Seconds since the epoch as local "YYYY-MM-DD HH:MM:SS".
std::string format_time(uint32_t seconds);
// Well-known file-system magic numbers by name, else hex.
std::string fs_type_name(uint64_t type);
// "1 file pulled, 1048576 bytes in 0.085 s (12.3 MB/s)"; `verb` is "pulled"
// or "pushed". Only for a transfer that succeeded.
std::string transfer_summary(const char* verb, const peer::transfer_result& result);
// "12 files pushed, 1 skipped, 40960 bytes in 0.500 s (0.1 MB/s)", for trees
// and several sources.
std::string tree_summary(const char* verb, size_t files, size_t skipped, uint64_t bytes,
                         double seconds);

} // namespace peer_tool
