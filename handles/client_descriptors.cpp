// SPDX-License-Identifier: MIT
#include "handles/client_descriptors.h"

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Keeps one bit for each descriptor number the client holds. Open sets the bit through
// record_client_descriptor, the descriptor commands test it before they touch the number, and
// close clears it. The process limit is capped to the same bound, so new descriptors fit the map.
constexpr int32_t BITS_PER_WORD = 64;
constexpr int32_t CLIENT_DESCRIPTOR_WORDS = RFS_CLIENT_DESCRIPTOR_LIMIT / BITS_PER_WORD;
static_assert(RFS_CLIENT_DESCRIPTOR_LIMIT % BITS_PER_WORD == 0, "whole words");

// One bit per descriptor number; all clear at start.
uint64_t client_descriptor_bits[CLIENT_DESCRIPTOR_WORDS];

bool in_range(int32_t fd) {
    return fd >= 0 && fd < RFS_CLIENT_DESCRIPTOR_LIMIT;
}
// Callers check in_range first, as a negative or too large fd would index outside the array.
// Descriptor 70 is bit 6 of word 1.
uint64_t& word_of(int32_t fd) {
    return client_descriptor_bits[fd / BITS_PER_WORD];
}
uint64_t bit_of(int32_t fd) {
    return uint64_t{1} << (fd % BITS_PER_WORD);
}

} // namespace

void cap_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur > rlim_t{RFS_CLIENT_DESCRIPTOR_LIMIT}) {
        // Only the soft limit changes; the hard one goes back as read.
        limit.rlim_cur = RFS_CLIENT_DESCRIPTOR_LIMIT;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void clear_client_descriptors() {
    for (uint64_t& word : client_descriptor_bits) {
        word = 0;
    }
}

void close_client_descriptors() {
    for (int32_t fd = 0; fd < RFS_CLIENT_DESCRIPTOR_LIMIT; ++fd) {
        if (is_client_descriptor(fd)) {
            close(fd);
        }
    }
    clear_client_descriptors();
}

bool record_client_descriptor(int32_t fd) {
    if (!in_range(fd)) {
        return false;
    }
    word_of(fd) |= bit_of(fd);
    return true;
}

void forget_client_descriptor(int32_t fd) {
    if (in_range(fd)) {
        word_of(fd) &= ~bit_of(fd);
    }
}

bool is_client_descriptor(int32_t fd) {
    return in_range(fd) && (word_of(fd) & bit_of(fd)) != 0;
}
