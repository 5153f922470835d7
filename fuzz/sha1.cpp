// SPDX-License-Identifier: MIT
#include "fuzz/sha1.h"

#include <array>

namespace fuzz {
namespace {

// Computes SHA-1 in one call over a whole buffer. sha1_hex feeds the full 64-byte blocks to
// compress, then one or two padded blocks built from the rest, and prints the five state words as
// hex.
constexpr size_t BLOCK_SIZE = 64;

// bits must be 1 to 31, as a shift by 32 is undefined.
uint32_t rotate_left(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

void compress(std::array<uint32_t, 5>& state, const uint8_t* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        // Words are read high byte first: 61 62 63 80 gives 0x61626380.
        w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
               uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f;
        uint32_t k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Needs all five old values, so it is computed before the shift below, which runs from e
        // to a.
        const uint32_t next = rotate_left(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

} // namespace

std::string sha1_hex(const uint8_t* data, size_t size) {
    std::array<uint32_t, 5> state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    size_t at = 0;
    for (; size - at >= BLOCK_SIZE; at += BLOCK_SIZE) {
        compress(state, data + at);
    }
    // The tail, the 0x80 marker and the message's length in bits, big-endian.
    uint8_t last[2 * BLOCK_SIZE] = {};
    const size_t tail = size - at;
    for (size_t i = 0; i < tail; ++i) {
        last[i] = data[at + i];
    }
    last[tail] = 0x80;
    // The marker and length need 9 bytes: a tail of 55 fits one block, 56 takes two.
    const size_t padded = tail + 9 <= BLOCK_SIZE ? BLOCK_SIZE : 2 * BLOCK_SIZE;
    const uint64_t bits = uint64_t{size} * 8;
    for (int i = 0; i < 8; ++i) {
        last[padded - 1 - static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    }
    for (size_t block = 0; block < padded; block += BLOCK_SIZE) {
        compress(state, last + block);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const uint32_t word : state) {
        // Starts at the top digit and keeps leading zeros, so the result always has 40 digits.
        for (int shift = 28; shift >= 0; shift -= 4) {
            hex += digits[(word >> shift) & 0xF];
        }
    }
    return hex;
}

} // namespace fuzz
