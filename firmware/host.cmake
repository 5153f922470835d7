# SPDX-License-Identifier: MIT
# The firmware from the host build: firmware/ configured as a project of its
# own with each board's toolchain (an ExternalProject per board, so none of
# the host's compilers or flags reach it), and its images run on QEMU against
# the daemon as CTest tests. Included by tests/CMakeLists.txt.
#
# Without a board's compiler its images are not built and its tests fail,
# naming what is missing (firmware/run-on-qemu); scripts/test installs the
# toolchains and QEMU.
include(ExternalProject)

# firmware_board_build(BOARD COMPILER TOOLCHAIN_FILE PACKAGES IMAGE...): the
# images of one board in build/firmware (the Cortex-M3) or
# build/firmware-BOARD; sets firmware_<BOARD>_dir and firmware_<BOARD>_missing
# (the run-on-qemu option that makes its tests fail, naming the tool).
function(firmware_board_build board compiler toolchain packages)
    find_program(REMOTEFS_${board}_GCC ${compiler})
    if(board STREQUAL lm3s6965evb)
        set(dir ${CMAKE_BINARY_DIR}/firmware)
        set(project firmware)
    else()
        set(dir ${CMAKE_BINARY_DIR}/firmware-${board})
        set(project firmware-${board})
    endif()
    set(missing)
    if(REMOTEFS_${board}_GCC)
        set(byproducts)
        foreach(image ${ARGN})
            list(APPEND byproducts ${dir}/${image}.elf)
        endforeach()
        ExternalProject_Add(${project}
            SOURCE_DIR ${PROJECT_SOURCE_DIR}/firmware
            BINARY_DIR ${dir}
            CMAKE_GENERATOR ${CMAKE_GENERATOR}
            CMAKE_ARGS
                -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/firmware/${toolchain}
                -DREMOTEFS_WERROR=${REMOTEFS_WERROR}
            # The firmware's own build decides what is out of date.
            BUILD_ALWAYS ON
            INSTALL_COMMAND ""
            BUILD_BYPRODUCTS ${byproducts})
    else()
        message(STATUS "firmware: ${compiler} is missing, so the ${board} firmware tests will "
            "fail (scripts/setup ${packages})")
        set(missing --missing ${compiler})
    endif()
    set(firmware_${board}_dir ${dir} PARENT_SCOPE)
    set(firmware_${board}_missing ${missing} PARENT_SCOPE)
endfunction()

# firmware_test(NAME BOARD IMAGE [OPTION...]): one image run on its board.
function(firmware_test name board image)
    add_test(NAME ${name}
        COMMAND ${PROJECT_SOURCE_DIR}/firmware/run-on-qemu
            --peer $<TARGET_FILE:remotefs-peer>
            --board ${board}
            --image ${firmware_${board}_dir}/${image}.elf
            --time-limit 40 ${ARGN} ${firmware_${board}_missing})
    # The script's own limit stops QEMU first; CTest's is the backstop.
    set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 60)
endfunction()

firmware_board_build(lm3s6965evb arm-none-eabi-gcc arm-none-eabi.cmake
    "gcc-arm-none-eabi picolibc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm"
    firmware-session firmware-bulk firmware-session-interrupt firmware-bulk-interrupt
    firmware-stdio firmware-stdio-newlib firmware-warm-reset firmware-logger)
firmware_board_build(riscv-virt riscv64-unknown-elf-gcc riscv-virt/riscv-virt.cmake
    "gcc-riscv64-unknown-elf picolibc-riscv64-unknown-elf qemu-system-misc"
    firmware-session firmware-bulk firmware-session-interrupt firmware-bulk-interrupt
    firmware-warm-reset firmware-logger)

# firmware.session: every command, each result checked by the firmware;
# firmware.bulk: 256 KiB each way, compared, with the rates in the log
# (--no-trace: hundreds of full frames kept out of the log). Both again on
# the transport driven by the UART's receive interrupt (*-interrupt), and
# all four on the riscv32 virt board: firmware.riscv-virt.*.
firmware_test(firmware.session lm3s6965evb firmware-session)
firmware_test(firmware.bulk lm3s6965evb firmware-bulk --no-trace)
firmware_test(firmware.session-interrupt lm3s6965evb firmware-session-interrupt)
firmware_test(firmware.bulk-interrupt lm3s6965evb firmware-bulk-interrupt --no-trace)
# firmware.stdio: picolibc's fopen and friends over the file layer;
# firmware.stdio-newlib: the same checks with newlib's. Each image needs its
# C library besides the compiler (the specs file the compiler finds).
# stdio_test(NAME IMAGE SPECS PACKAGE)
function(stdio_test name image specs package)
    set(missing ${firmware_lm3s6965evb_missing})
    if(REMOTEFS_lm3s6965evb_GCC)
        execute_process(COMMAND ${REMOTEFS_lm3s6965evb_GCC} -print-file-name=${specs}
            OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(NOT IS_ABSOLUTE "${found}")
            message(STATUS "firmware: ${package} is missing, so ${name} will "
                "fail (scripts/setup ${package})")
            set(missing --missing ${package})
        endif()
    endif()
    firmware_test(${name} lm3s6965evb ${image} ${missing})
endfunction()
stdio_test(firmware.stdio firmware-stdio picolibc.specs picolibc-arm-none-eabi)
stdio_test(firmware.stdio-newlib firmware-stdio-newlib nano.specs libnewlib-arm-none-eabi)
firmware_test(firmware.riscv-virt.session riscv-virt firmware-session)
firmware_test(firmware.riscv-virt.bulk riscv-virt firmware-bulk --no-trace)
firmware_test(firmware.riscv-virt.session-interrupt riscv-virt firmware-session-interrupt)
firmware_test(firmware.riscv-virt.bulk-interrupt riscv-virt firmware-bulk-interrupt --no-trace)

# firmware.restart: the board killed in the middle of the bulk transfer and
# started again; the second run completes against the same daemon.
add_test(NAME firmware.restart
    COMMAND ${PROJECT_SOURCE_DIR}/firmware/restart-on-qemu
        --peer $<TARGET_FILE:remotefs-peer>
        --image ${firmware_lm3s6965evb_dir}/firmware-bulk.elf
        --time-limit 40 ${firmware_lm3s6965evb_missing})
set_tests_properties(firmware.restart PROPERTIES LABELS e2e TIMEOUT 120)

# firmware.logger: the logger's 500 records, read back once each in order;
# firmware.logger-restart: its board killed after 40 of them and started
# again, it goes on from the log's last record (the log is opened without
# truncation, so a record written twice or skipped fails the read-back).
firmware_test(firmware.logger lm3s6965evb firmware-logger --no-trace --time-limit 120)
set_tests_properties(firmware.logger PROPERTIES TIMEOUT 150)
add_test(NAME firmware.logger-restart
    COMMAND ${PROJECT_SOURCE_DIR}/firmware/restart-on-qemu
        --peer $<TARGET_FILE:remotefs-peer>
        --image ${firmware_lm3s6965evb_dir}/firmware-logger.elf
        --time-limit 120 ${firmware_lm3s6965evb_missing})
set_tests_properties(firmware.logger-restart PROPERTIES LABELS e2e TIMEOUT 300)

# firmware.warm-reset (and on the riscv32 virt board): QEMU's system_reset
# while the logger writes, the link and the daemon up; the file table in
# .noinit survives, the next boot closes what it lists and goes on, and the
# log holds every record once.
foreach(board lm3s6965evb riscv-virt)
    set(name firmware.warm-reset)
    if(NOT board STREQUAL lm3s6965evb)
        set(name firmware.${board}.warm-reset)
    endif()
    add_test(NAME ${name}
        COMMAND ${PROJECT_SOURCE_DIR}/firmware/reset-on-qemu
            --peer $<TARGET_FILE:remotefs-peer>
            --board ${board}
            --image ${firmware_${board}_dir}/firmware-warm-reset.elf
            --time-limit 60 ${firmware_${board}_missing})
    set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 90)
endforeach()
