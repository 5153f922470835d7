// SPDX-License-Identifier: MIT
// How the tool prints the values that come back: modes, sizes, times,
// file-system types and the one-line transfer summary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "peer/transfer.h"

namespace peer_tool {

// "-rw-r--r--", "drwx------", ... from the board's st_mode bits.
std::string mode_string(uint32_t mode);
// "regular file", "directory", "symbolic link", ...
std::string file_type_name(uint32_t mode);
// A count of up to 128 bits: a statfs record's fields are 64 bits each, so
// blocks times their size takes up to 128. Four 32-bit limbs, lowest first,
// since no portable C++ type is that wide (32-bit ARM has no __int128).
class wide_count {
  public:
    wide_count(uint64_t value = 0); // NOLINT: a plain count is a wide one
    static wide_count product(uint64_t a, uint64_t b);
    // Divides in place and returns the remainder; divisor > 0.
    uint32_t divide(uint32_t divisor);
    bool below(uint64_t value) const;
    bool operator<(const wide_count& other) const;
    long double approximate() const;
    // The decimal digits.
    std::string decimal() const;

  private:
    void add_at(size_t limb, uint64_t value);
    std::array<uint32_t, 4> limbs_{};
};
// 1536 -> "1.5K"; below 1024 the plain number.
std::string human_size(const wide_count& bytes);
// df's Use%: the share of used in what a user could have (used + available),
// rounded up; 0 when nothing is used.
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
