// SPDX-License-Identifier: MIT
// SHA-1, as libFuzzer names the inputs it writes: the copy-out from a fuzzer's
// staging area takes a file only when its name is the hash of its content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The 40 lowercase hex digits of the SHA-1 of the bytes.
std::string sha1_hex(const uint8_t* data, size_t size);

} // namespace fuzz
