// SPDX-License-Identifier: MIT
// Why a request failed, in a few words, rather than a bare "status -1": with
// the emulated daemon, what it logged for the request; over a board's channel
// (or when the daemon logged nothing), what status -1 means for that command.
#pragma once

#include <cstdint>
#include <string>

namespace peer_tool {

// The reason found in the daemon's lines for one request, or "" when they
// hold none. Lines the daemon prints for every request are passed over;
// a line that is neither routine nor known is quoted.
std::string reason_in_log(const std::string& lines);

// What status -1 means for cmd (RFS_CMD_STAT, RFS_CMD_REMOVE, ...).
std::string status_meaning(uint8_t cmd);

} // namespace peer_tool
