/* SPDX-License-Identifier: MIT */
/* QEMU's lm3s6965evb: 256 KiB of flash at 0, 64 KiB of SRAM at 0x20000000.
 * The vector table leads the flash; .data is loaded behind the code and
 * copied to SRAM by the reset handler; the stack grows down from the top. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

ENTRY(reset_handler)

SECTIONS
{
    .text : {
        KEEP(*(.vectors))
        *(.text .text.*)
        *(.rodata .rodata.*)
    } > FLASH

    .data : {
        data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        data_end = .;
    } > SRAM AT > FLASH
    data_load = LOADADDR(.data);

    .bss (NOLOAD) : {
        bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        bss_end = .;
    } > SRAM

    /* What a warm reset must leave as it was (a file table that lists the
     * service's descriptors): NOLOAD, outside .bss, so the reset handler
     * neither loads nor zeroes it. A cold start finds whatever the memory
     * holds; the user tells the two apart (a marker). */
    .noinit (NOLOAD) : {
        . = ALIGN(4);
        noinit_start = .;
        *(.noinit .noinit.*)
        . = ALIGN(4);
        noinit_end = .;
    } > SRAM

    stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
    PROVIDE(stack_floor = noinit_end);
    /* What the firmware needs below its statics; the link fails without it. */
    ASSERT(stack_top - noinit_end >= 8K, "less than 8 KiB of SRAM left for the stack")

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) }
}
