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

    stack_top = ORIGIN(RAM) + LENGTH(RAM);
    PROVIDE(stack_floor = bss_end);
    /* What the firmware needs below its statics; the link fails without it. */
    ASSERT(stack_top - bss_end >= 8K, "less than 8 KiB of RAM left for the stack")
}
