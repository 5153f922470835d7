// SPDX-License-Identifier: MIT
// Stand-ins for sync() and gettimeofday() in the unit tests (linked with
// --wrap): both do what the system does, except that a test can make every
// sync() take a while on the clock gettimeofday() reads, as one does on a
// board's flash after a large write, and move that clock forward as a slow
// client would, without sleeping.
#pragma once

#include <cstdint>

namespace test {

// From now on every sync() takes this long on the clock.
void set_sync_duration_ms(uint32_t milliseconds);
// The clock jumps forward, as if this much time had passed.
void advance_clock_ms(uint32_t milliseconds);
// sync() instant again, and the clock the system's own.
void reset_clock_stand_ins();

} // namespace test
