// SPDX-License-Identifier: MIT
#include "tests/unit/clock_stand_ins.h"

#include <sys/time.h>
#include <unistd.h>

// With --wrap the linker sends calls of sync() to __wrap_sync and keeps the system's own function
// within reach as __real_sync.
extern "C" void __real_sync();
extern "C" int __real_gettimeofday(timeval* now, void* zone);

namespace test {
namespace {

int64_t clock_ahead_us = 0; // what the stand-ins added to the system's clock
int64_t sync_duration_us = 0;

} // namespace

void set_sync_duration_ms(uint32_t milliseconds) {
    sync_duration_us = int64_t{milliseconds} * 1000;
}

void advance_clock_ms(uint32_t milliseconds) {
    clock_ahead_us += int64_t{milliseconds} * 1000;
}

void reset_clock_stand_ins() {
    sync_duration_us = 0;
    clock_ahead_us = 0;
}

} // namespace test

extern "C" void __wrap_sync() {
    __real_sync();
    // Added after the real sync(), so a caller that reads the clock on both sides of it sees the
    // set duration on top of the real one.
    test::clock_ahead_us += test::sync_duration_us;
}

extern "C" int __wrap_gettimeofday(timeval* now, void* zone) {
    const int result = __real_gettimeofday(now, zone);
    if (result == 0 && now != nullptr && test::clock_ahead_us != 0) {
        // Summed in whole microseconds so that a carry reaches the seconds: 10 s and 900,000 us
        // moved on by 200,000 us become 11 s and 100,000 us.
        const int64_t micros = int64_t{now->tv_sec} * 1000000 + now->tv_usec + test::clock_ahead_us;
        now->tv_sec = static_cast<time_t>(micros / 1000000);
        now->tv_usec = static_cast<suseconds_t>(micros % 1000000);
    }
    return result;
}
