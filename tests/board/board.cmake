# SPDX-License-Identifier: MIT
# The whole board emulated (scripts/board, tests/board/board_test.py): label
# `board`, run by .ci/run's board stage (`ctest --test-dir build/dev -L
# board`), left out of the dev test preset because each test boots a Debian
# guest under TCG. Included by tests/CMakeLists.txt.
set(BOARD_TEST ${CMAKE_CURRENT_LIST_DIR}/board_test.py)
# In the issue's order of importance; the first over both channel kinds.
set(board_cases
    session:port session:console
    daemon-killed:port
    peer-reset:port peer-reset:console
    reboot:port
    sdcard:port
    package-life:port
    init-script:port)
foreach(board_case IN LISTS board_cases)
    string(REPLACE ":" ";" board_case ${board_case})
    list(GET board_case 0 scenario)
    list(GET board_case 1 channel)
    add_test(NAME board.${scenario}-${channel}
        COMMAND ${REMOTEFS_PYTHON3} ${BOARD_TEST} ${CMAKE_BINARY_DIR} ${scenario} ${channel})
    # A guest boot takes minutes under TCG on a busy machine; CTest's limit
    # is only the backstop of the harness's own waits.
    set_tests_properties(board.${scenario}-${channel} PROPERTIES LABELS board TIMEOUT 1800
        PROCESSORS 3)
endforeach()
add_test(NAME board.faults
    COMMAND ${REMOTEFS_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/board_faults.py ${CMAKE_BINARY_DIR})
set_tests_properties(board.faults PROPERTIES LABELS board TIMEOUT 900)
