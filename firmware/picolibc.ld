/* SPDX-License-Identifier: MIT */
/* The board's script (lm3s6965.ld) and what an image linked with picolibc
 * needs beside it, placed in SRAM after the board's statics: the
 * thread-local template (picolibc's errno) and the one block made from it,
 * a heap for malloc (fopen takes its FILE and buffer there), and the offset
 * of the Arm thread pointer before the block. */
INCLUDE lm3s6965.ld

SECTIONS
{
    .tdata : {
        tdata_start = .;
        *(.tdata .tdata.*)
        . = ALIGN(4);
        tdata_end = .;
    } > SRAM AT > FLASH
    tdata_load = LOADADDR(.tdata);

    .tbss : {
        tbss_start = .;
        *(.tbss .tbss.*)
        . = ALIGN(4);
        tbss_end = .;
    } > SRAM

    .tls_block (NOLOAD) : {
        . = ALIGN(8);
        tls_block = .;
        . += (tdata_end - tdata_start) + (tbss_end - tbss_start);
    } > SRAM

    .heap (NOLOAD) : {
        . = ALIGN(8);
        __heap_start = .;
        . += 4K;
        __heap_end = .;
    } > SRAM
}

__arm32_tls_tcb_offset = 8;
stack_floor = __heap_end;
ASSERT(stack_top - __heap_end >= 8K, "less than 8 KiB of SRAM left for the stack")
