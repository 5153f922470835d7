/* SPDX-License-Identifier: MIT */
/* The board's script (lm3s6965.ld) and the heap an image linked with newlib
 * needs beside it (newlib's fopen takes its FILE and buffer there, through
 * _sbrk), placed in SRAM after the board's statics. newlib's errno is in its
 * static reentrancy block, in .data: no thread-local block. */
INCLUDE lm3s6965.ld

SECTIONS
{
    .heap (NOLOAD) : {
        . = ALIGN(8);
        __heap_start = .;
        . += 8K;
        __heap_end = .;
    } > SRAM
}

stack_floor = __heap_end;
ASSERT(stack_top - __heap_end >= 8K, "less than 8 KiB of SRAM left for the stack")
