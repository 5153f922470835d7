# SPDX-License-Identifier: MIT
# The firmware from the host build: firmware/ configured as a project of its
# own with the ARM toolchain (an ExternalProject, so none of the host's
# compilers or flags reach it), and its two images run on QEMU against the
# daemon as CTest tests. Included by tests/CMakeLists.txt.
#
# Without arm-none-eabi-gcc the images are not built and the tests report
# themselves skipped (firmware/run-on-qemu); CI installs the toolchain and
# QEMU, and there a missing tool fails the tests instead.
find_program(REMOTEFS_ARM_GCC arm-none-eabi-gcc)
set(FIRMWARE_BINARY_DIR ${CMAKE_BINARY_DIR}/firmware)
set(firmware_missing)
if(REMOTEFS_ARM_GCC)
    include(ExternalProject)
    ExternalProject_Add(firmware
        SOURCE_DIR ${PROJECT_SOURCE_DIR}/firmware
        BINARY_DIR ${FIRMWARE_BINARY_DIR}
        CMAKE_GENERATOR ${CMAKE_GENERATOR}
        CMAKE_ARGS
            -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/firmware/arm-none-eabi.cmake
            -DREMOTEFS_WERROR=${REMOTEFS_WERROR}
        # The firmware's own build decides what is out of date.
        BUILD_ALWAYS ON
        INSTALL_COMMAND ""
        BUILD_BYPRODUCTS ${FIRMWARE_BINARY_DIR}/firmware-session.elf
                         ${FIRMWARE_BINARY_DIR}/firmware-bulk.elf)
else()
    message(STATUS "firmware: arm-none-eabi-gcc is missing, so the firmware tests will be "
        "skipped (scripts/setup gcc-arm-none-eabi qemu-system-arm)")
    set(firmware_missing --missing arm-none-eabi-gcc)
endif()

# firmware.session: every command, each result checked by the firmware;
# firmware.bulk: 256 KiB each way, compared, with the rates in the log.
foreach(run session bulk)
    set(trace_option)
    if(run STREQUAL bulk)
        set(trace_option --no-trace) # hundreds of full frames: kept out of the log
    endif()
    add_test(NAME firmware.${run}
        COMMAND ${PROJECT_SOURCE_DIR}/firmware/run-on-qemu
            --peer $<TARGET_FILE:remotefs-peer>
            --image ${FIRMWARE_BINARY_DIR}/firmware-${run}.elf
            --time-limit 40 ${trace_option} ${firmware_missing})
    # The script's own limit stops QEMU first; CTest's is the backstop.
    set_tests_properties(firmware.${run} PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 60)
endforeach()

# firmware.restart: the board killed in the middle of the bulk transfer and
# started again; the second run completes against the same daemon.
add_test(NAME firmware.restart
    COMMAND ${PROJECT_SOURCE_DIR}/firmware/restart-on-qemu
        --peer $<TARGET_FILE:remotefs-peer>
        --image ${FIRMWARE_BINARY_DIR}/firmware-bulk.elf
        --time-limit 40 ${firmware_missing})
set_tests_properties(firmware.restart PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 120)
