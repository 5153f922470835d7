# SPDX-License-Identifier: MIT
# Configures a fresh build tree as on a machine without CLI11 and checks the
# one rule for targets that need a library: each is skipped with its warning,
# none is left for the build to fail on, and the rest is still there.
# Run by CTest: cmake -DSOURCE=... -DTREE=... -DGENERATOR=... -P missing_library.cmake
file(REMOVE_RECURSE "${TREE}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${TREE}" -G "${GENERATOR}"
            -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DREMOTEFS_TESTS=OFF
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring without CLI11 failed:\n${err}")
endif()
# CMake wraps long warnings: compare them with the blanks flattened.
string(REGEX REPLACE "[ \n]+" " " warnings "${err}")
# Every target of the tree has a directory of its own named here.
file(READ "${TREE}/CMakeFiles/TargetDirectories.txt" targets)
foreach(needs_cli11 remotefs-peer remotefs-bench remotefs-log-cost)
    string(FIND "${warnings}" "${needs_cli11} is not built: it needs CLI11 (apt-get install libcli11-dev)" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "no warning that ${needs_cli11} is skipped:\n${err}")
    endif()
    if(targets MATCHES "/${needs_cli11}\\.dir")
        message(FATAL_ERROR "${needs_cli11} needs CLI11 and is still a target")
    endif()
endforeach()
foreach(still_built morvash-remotefs remotefs-floor remotefs_peer)
    if(NOT targets MATCHES "/${still_built}\\.dir")
        message(FATAL_ERROR "${still_built} needs no CLI11 and is no longer a target:\n${targets}")
    endif()
endforeach()
file(REMOVE_RECURSE "${TREE}")
