// SPDX-License-Identifier: MIT
// The data part of each request, built from typed arguments. Layouts are the
// protocol/'s; nothing is checked here, so a
// test can build a request the service must refuse.
#pragma once

#include <cstdint>
#include <string>

#include "peer/frame_codec.h"

namespace peer {

// A single path, sent without its NUL (the data length is its length).
bytes path_data(const std::string& path);
// RFS_CMD_OPEN: path | ',' | flags u32 | ',' | mode u32.
bytes open_data(const std::string& path, uint32_t flags, uint32_t mode);
// RFS_CMD_MOVE: source NUL destination NUL.
bytes move_data(const std::string& source, const std::string& destination);
// RFS_CMD_READ count, RFS_CMD_FTRUNC length: one 32-bit value.
bytes u32_data(uint32_t value);
// RFS_CMD_LSEEK: offset int32, whence int32.
bytes lseek_data(int32_t offset, int32_t whence);

} // namespace peer
