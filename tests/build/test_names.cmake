# SPDX-License-Identifier: MIT
# Every test of the GoogleTest binaries is listed with a name and, for a
# parameterised one, its case as text: GoogleTest's fallback for a type it
# cannot print ("GetParam() = 64-byte object <0C-B5 ...>") is a dump of
# memory that changes from build to build.
# Run by CTest: cmake "-DBINARIES=a;b" -P test_names.cmake
foreach(binary IN LISTS BINARIES)
    execute_process(COMMAND "${binary}" --gtest_list_tests OUTPUT_VARIABLE listed
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${binary} --gtest_list_tests failed")
    endif()
    string(REGEX MATCHALL "[^\n]*-byte object <[^\n]*" raw "${listed}")
    if(raw)
        list(GET raw 0 first)
        message(FATAL_ERROR "${binary} lists tests by the bytes of their case, e.g.:\n${first}")
    endif()
endforeach()
