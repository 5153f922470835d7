/* SPDX-License-Identifier: MIT */
/* The C library functions the client, the compiler and the firmware call;
 * the firmware links no C library. Built with -fno-tree-loop-distribute-patterns,
 * or the compiler would turn these loops back into calls of themselves. */
#include <stdint.h>

#include "firmware/memory.h"

void* memcpy(void* restrict to, const void* restrict from, size_t count) {
    uint8_t* out = to;
    const uint8_t* in = from;
    while (count-- > 0) {
        *out++ = *in++;
    }
    return to;
}

void* memset(void* to, int value, size_t count) {
    uint8_t* out = to;
    while (count-- > 0) {
        *out++ = (uint8_t)value;
    }
    return to;
}

size_t strlen(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

int memcmp(const void* left, const void* right, size_t count) {
    const uint8_t* a = left;
    const uint8_t* b = right;
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

int strcmp(const char* left, const char* right) {
    while (*left != '\0' && *left == *right) {
        ++left;
        ++right;
    }
    return (int)(unsigned char)*left - (int)(unsigned char)*right;
}
