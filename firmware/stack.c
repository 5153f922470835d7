/* SPDX-License-Identifier: MIT */
/* The stack's deepest use, on either board: the reset handler paints the
 * free RAM below its own frame, and a word still holding the paint was
 * never part of the stack. */
#include "firmware/startup.h"

/* From the linker script: the top of the stack, and the lowest word it may
 * reach (the end of the statics, or of the heap in an image that has one). */
extern uint32_t stack_top[], stack_floor[];

#define STACK_PAINT 0x5AA5A55Au

void stack_paint(uint32_t* below) {
    for (uint32_t* to = stack_floor; to < below;) {
        *to++ = STACK_PAINT;
    }
}

uint32_t startup_stack_used(void) {
    const uint32_t* word = stack_floor;
    while (word < stack_top && *word == STACK_PAINT) {
        ++word;
    }
    return (uint32_t)((uintptr_t)stack_top - (uintptr_t)word);
}
