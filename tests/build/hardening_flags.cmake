# SPDX-License-Identifier: MIT
# The project's hardening is a default that a distribution's flags win over:
# a fresh daemon-only tree is configured as each distribution would, and the
# compile and link lines of the daemon are read from the generated build.
# Run by CTest (the Ninja generator): cmake -DSOURCE=... -DTREE=... -DCXX_COMPILER=...
#   -P hardening_flags.cmake
# name | CXXFLAGS | LDFLAGS | compiler wrapper's own definition |
#   flags that must be on the daemon's lines | flags that must not (each list
#   separated by blanks)
set(cases
    "defaults||||-D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wl,-z,relro -Wl,-z,now -pie|-U_FORTIFY_SOURCE"
    "dpkg-buildflags|-O2 -D_FORTIFY_SOURCE=3 -fstack-protector-strong|-Wl,-z,relro||-D_FORTIFY_SOURCE=3 -Wl,-z,now|-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2"
    "fortify-turned-off|-U_FORTIFY_SOURCE -fno-stack-protector|-Wl,-z,lazy||-U_FORTIFY_SOURCE -fno-stack-protector|-D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wl,-z,now"
    "toolchain-wrapper||||-fstack-protector-strong|_FORTIFY_SOURCE=2 -U_FORTIFY_SOURCE")
# toolchain-wrapper: the compiler itself defines _FORTIFY_SOURCE=1, as
# Buildroot's wrapper does for BR2_FORTIFY_SOURCE_1.
set(wrapper "${TREE}-wrapper/c++")
file(WRITE "${wrapper}" "#!/bin/sh\nexec \"${CXX_COMPILER}\" -D_FORTIFY_SOURCE=1 \"$@\"\n")
file(CHMOD "${wrapper}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

foreach(row IN LISTS cases)
    if(NOT row MATCHES "^([^|]*)\\|([^|]*)\\|([^|]*)\\|([^|]*)\\|([^|]*)\\|([^|]*)$")
        message(FATAL_ERROR "a case of this test is not of six fields: ${row}")
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(cxxflags "${CMAKE_MATCH_2}")
    set(ldflags "${CMAKE_MATCH_3}")
    separate_arguments(present UNIX_COMMAND "${CMAKE_MATCH_5}")
    separate_arguments(absent UNIX_COMMAND "${CMAKE_MATCH_6}")
    set(compiler "${CXX_COMPILER}")
    if(name STREQUAL "toolchain-wrapper")
        set(compiler "${wrapper}")
    endif()
    set(tree "${TREE}/${name}")
    file(REMOVE_RECURSE "${tree}")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env "CXXFLAGS=${cxxflags}" "LDFLAGS=${ldflags}" --unset=CPPFLAGS
                "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${tree}" -G Ninja -DCMAKE_BUILD_TYPE=Release
                "-DCMAKE_CXX_COMPILER=${compiler}" -DREMOTEFS_HOST_TOOLS=OFF -DREMOTEFS_TESTS=OFF
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${name}: configuring failed:\n${err}")
    endif()
    # The daemon's compile line (main.cpp) and its link statement, as the
    # generator wrote them.
    file(READ "${tree}/compile_commands.json" commands)
    file(READ "${tree}/build.ninja" ninja)
    string(REGEX MATCH "\"command\": \"[^\"]*service/main\\.cpp\"" compile_line "${commands}")
    string(REGEX MATCH "\nbuild morvash-remotefs: [^\n]*(\n  [^\n]*)*" link_block "${ninja}")
    if(compile_line STREQUAL "" OR link_block STREQUAL "")
        message(FATAL_ERROR "${name}: the daemon's compile or link line is not in ${tree}")
    endif()
    set(lines "${compile_line}\n${link_block}")
    foreach(flag IN LISTS present)
        string(FIND "${lines}" " ${flag}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${name}: the daemon is built without ${flag}:\n${lines}")
        endif()
    endforeach()
    foreach(flag IN LISTS absent)
        string(FIND "${lines}" "${flag}" at)
        if(NOT at EQUAL -1)
            message(FATAL_ERROR "${name}: the daemon is built with ${flag}, over the distribution's choice:\n${lines}")
        endif()
    endforeach()
endforeach()
file(REMOVE_RECURSE "${TREE}" "${TREE}-wrapper")
