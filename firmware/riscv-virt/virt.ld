/* SPDX-License-Identifier: MIT */
/* QEMU's riscv32 virt board run with -bios none: the core starts in machine
 * mode at the image's entry, and the image sits in RAM at 0x80000000, where
 * QEMU loads it whole (.data needs no copy). 128 KiB of the RAM are the
 * firmware's; the stack grows down from their top. */
MEMORY
{
    RAM (rwx) : ORIGIN = 0x80000000, LENGTH = 128K
}

ENTRY(reset_entry)

SECTIONS
{
    .text : {
        KEEP(*(.text.reset_entry))
        *(.text .text.*)
        *(.rodata .rodata.* .srodata .srodata.*)
    } > RAM

    .data : {
        data_start = .;
        *(.data .data.* .sdata .sdata.*)
        . = ALIGN(4);
        data_end = .;
    } > RAM
    data_load = LOADADDR(.data);

    .bss (NOLOAD) : {
        bss_start = .;
        *(.sbss .sbss.* .bss .bss.* COMMON)
        . = ALIGN(4);
        bss_end = .;
    } > RAM

    /* What a warm reset must leave as it was (a file table that lists the
     * service's descriptors): outside .bss, so the reset handler does not
     * zero it, and not even allocated (COPY), so that it is in no segment:
     * QEMU's loader fills a loaded segment's zeros again at every reset,
     * here where the whole image is one segment in RAM. Its symbols have
     * their addresses all the same, and the stack stays above it. A cold
     * start finds whatever the memory holds; the user tells the two apart
     * (a marker). */
    .noinit (COPY) : {
        . = ALIGN(4);
        noinit_start = .;
        *(.noinit .noinit.*)
        . = ALIGN(4);
        noinit_end = .;
    } > RAM

    stack_top = ORIGIN(RAM) + LENGTH(RAM);
    PROVIDE(stack_floor = noinit_end);
    /* What the firmware needs below its statics; the link fails without it. */
    ASSERT(stack_top - noinit_end >= 8K, "less than 8 KiB of RAM left for the stack")
}
