// SPDX-License-Identifier: MIT
#include "fuzz/system_stand_ins.h"

#include <sys/time.h>

namespace fuzz {
namespace {

// 10.500000 s past some whole second: a step of 999 ms crosses a second
// boundary with a negative microsecond difference.
constexpr int64_t START_MICROSECONDS = 1700000010500000;
int64_t now_microseconds = START_MICROSECONDS;

} // namespace

int64_t virtual_clock_microseconds() {
    return now_microseconds;
}

void reset_virtual_clock() {
    now_microseconds = START_MICROSECONDS;
}

void advance_virtual_clock(uint32_t milliseconds) {
    now_microseconds += int64_t{milliseconds} * 1000;
}

} // namespace fuzz

// sync() before every path command would flush the host's disks thousands of
// times a second and changes nothing in the root's tmpfs tree.
extern "C" void __wrap_sync() {}

extern "C" int __wrap_gettimeofday(timeval* now, void*) {
    if (now != nullptr) {
        const int64_t microseconds = fuzz::virtual_clock_microseconds();
        now->tv_sec = static_cast<time_t>(microseconds / 1000000);
        now->tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    }
    return 0;
}
