# SPDX-License-Identifier: MIT
# The whole board emulated (scripts/board, tests/board/board_test.py): label
# `board`, run by .ci/run's board stage (`ctest --test-dir build/dev -L
# board`), left out of the dev test preset because each test boots a Debian
# guest under TCG. Included by tests/CMakeLists.txt.
set(BOARD_TEST ${CMAKE_CURRENT_LIST_DIR}/board_test.py)
# scenario:channel[:arch[:peer]], the first over both channel kinds.
set(board_cases
    session:port session:console
    daemon-killed:port
    peer-reset:port peer-reset:console
    reboot:port
    sdcard:port
    package-life:port
    init-script:port
    # The 32-bit Linux side, where statfs's f_type sign and the 64-bit
    # division helper differ.
    session:port:armhf
    # The RISC-V firmware as the peer processor.
    session:port:arm64:riscv)
foreach(board_case IN LISTS board_cases)
    string(REPLACE ":" ";" board_case ${board_case})
    list(GET board_case 0 scenario)
    list(GET board_case 1 channel)
    set(arch arm64)
    set(peer cortex-m3)
    set(name board.${scenario}-${channel})
    list(LENGTH board_case fields)
    if(fields GREATER 2)
        list(GET board_case 2 arch)
    endif()
    if(fields GREATER 3)
        list(GET board_case 3 peer)
    endif()
    if(NOT arch STREQUAL arm64)
        set(name ${name}-${arch})
    endif()
    if(NOT peer STREQUAL cortex-m3)
        set(name ${name}-${peer})
    endif()
    add_test(NAME ${name}
        COMMAND ${REMOTEFS_PYTHON3} ${BOARD_TEST} ${CMAKE_BINARY_DIR} ${scenario} ${channel} ${arch}
            ${peer})
    # A guest boot takes minutes under TCG on a busy machine; CTest's limit
    # is only the backstop of the harness's own waits.
    set_tests_properties(${name} PROPERTIES LABELS board TIMEOUT 1800 PROCESSORS 3)
endforeach()
add_test(NAME board.image-cache
    COMMAND ${REMOTEFS_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/board_image_cache.py ${CMAKE_BINARY_DIR})
set_tests_properties(board.image-cache PROPERTIES LABELS board TIMEOUT 900)
add_test(NAME board.faults
    COMMAND ${REMOTEFS_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/board_faults.py ${CMAKE_BINARY_DIR})
set_tests_properties(board.faults PROPERTIES LABELS board TIMEOUT 900)
