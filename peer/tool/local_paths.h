// SPDX-License-Identifier: MIT
// Local (host) paths named in commands. A relative path is taken from the
// working directory (lcd moves it), in a batch as at the prompt, as sftp
// does; "$SCRATCH/..." names a file in a temporary folder of this run,
// removed when the tool ends.
#pragma once

#include <string>
#include <vector>

namespace peer_tool {

constexpr const char SCRATCH_PREFIX[] = "$SCRATCH";

class local_paths {
  public:
    local_paths() = default;
    ~local_paths(); // removes the scratch folder, if one was made
    local_paths(const local_paths&) = delete;
    local_paths& operator=(const local_paths&) = delete;

    // Throws std::runtime_error when the scratch folder cannot be made.
    std::string resolve(const std::string& path);
    // The directory relative paths are taken from.
    std::string current() const;

  private:
    std::string scratch_;
};

// The local paths a put operand names: the operand itself when it holds no
// wildcard (*, ? or [...]) or names an entry as it is written, otherwise
// the paths it matches as a shell matches them, sorted (a leading '.' only
// by a pattern that starts with one); none when it matches nothing.
std::vector<std::string> local_matches(const std::string& pattern);

std::string base_name(const std::string& path);
std::string dir_name(const std::string& path);

} // namespace peer_tool
