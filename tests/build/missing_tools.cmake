# SPDX-License-Identifier: MIT
# Configures a fresh build tree as on a machine without the programs some
# tests run (python3, groff, the firmware's compilers, QEMU): the directories
# of programs are hidden from find_program, the compilers and the build tool
# are named. Every such test must still be listed, and must fail when run,
# with a line naming what it needs: a test that cannot run never vanishes
# from the count and never passes as skipped. Then without CLI11, where
# remotefs-peer and its tests are not built: a failing test stands for them.
# Run by CTest: cmake -DSOURCE=... -DTREE=... -DGENERATOR=... -DMAKE_PROGRAM=...
#   -DC_COMPILER=... -DCXX_COMPILER=... -DCTEST=... -P missing_tools.cmake
file(REMOVE_RECURSE "${TREE}")
string(REPLACE ":" ";" program_dirs "$ENV{PATH}")
list(APPEND program_dirs /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin)
execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${TREE}" -G "${GENERATOR}"
            "-DCMAKE_IGNORE_PATH=${program_dirs}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring without the test programs failed:\n${err}")
endif()
execute_process(COMMAND "${CTEST}" -N WORKING_DIRECTORY "${TREE}" OUTPUT_VARIABLE listed
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "ctest -N in ${TREE} failed:\n${listed}")
endif()
# test name = what its line must name
foreach(row IN ITEMS "docs.man-pages=groff" "e2e.serve-conversation-link=python3"
                     "firmware.session=arm-none-eabi-gcc" "firmware.riscv-virt.session=riscv64-unknown-elf-gcc"
                     "firmware.stdio=arm-none-eabi-gcc" "firmware.restart=arm-none-eabi-gcc")
    string(REGEX MATCH "^[^=]*" test "${row}")
    string(REGEX REPLACE "^[^=]*=" "" needs "${row}")
    string(REPLACE "." "\\." test_pattern "${test}")
    if(NOT listed MATCHES "Test +#[0-9]+: ${test_pattern}\n")
        message(FATAL_ERROR "without ${needs}, ${test} is not among the tests:\n${listed}")
    endif()
    execute_process(COMMAND "${CTEST}" -R "^${test_pattern}$" --output-on-failure
                    WORKING_DIRECTORY "${TREE}" OUTPUT_VARIABLE ran ERROR_VARIABLE ran_err
                    RESULT_VARIABLE status)
    if(status EQUAL 0)
        message(FATAL_ERROR "without ${needs}, ${test} passes:\n${ran}")
    endif()
    if(NOT ran MATCHES "Failed" OR ran MATCHES "Not Run|Skipped")
        message(FATAL_ERROR "without ${needs}, ${test} does not fail as a test:\n${ran}")
    endif()
    if(NOT ran MATCHES "${needs}")
        message(FATAL_ERROR "without ${needs}, ${test} fails without naming it:\n${ran}")
    endif()
endforeach()
file(REMOVE_RECURSE "${TREE}")

# Without CLI11 remotefs-peer is not built, and with it go its tests: one
# test stands for them, and fails.
execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${TREE}" -G "${GENERATOR}"
            -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring without CLI11 failed:\n${err}")
endif()
execute_process(COMMAND "${CTEST}" -R "^build\\.remotefs-peer-for-its-tests$" --output-on-failure
                WORKING_DIRECTORY "${TREE}" OUTPUT_VARIABLE ran RESULT_VARIABLE status)
if(status EQUAL 0 OR NOT ran MATCHES "needs CLI11")
    message(FATAL_ERROR "without CLI11 the tests of remotefs-peer vanish without a failing test:\n${ran}")
endif()
file(REMOVE_RECURSE "${TREE}")
