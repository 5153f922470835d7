// SPDX-License-Identifier: MIT
// Stand-ins for the two system calls whose real effect a fuzzer must not have
// (linked with --wrap): sync() does nothing, and gettimeofday() reads a
// virtual clock that only inputs move, so the listing's idle limit is fuzzed
// as deterministically as everything else.
#pragma once

#include <cstdint>

namespace fuzz {

// Every input starts at the same instant.
void reset_virtual_clock();
void advance_virtual_clock(uint32_t milliseconds);
int64_t virtual_clock_microseconds();

} // namespace fuzz
