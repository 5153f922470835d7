# SPDX-License-Identifier: MIT
# The Debian-packaged libraries that host tools may use, found once, and one
# rule for every target that needs one: when a library is missing the target
# is not built, with one warning naming what to install; everything else
# still builds.
#
#   remotefs_needs_libraries(<target> <result-variable> <library>...)
#
# sets <result-variable> to TRUE when every library (CLI11, readline, GTest)
# is there, else to FALSE after the warning
#   "<target> is not built: it needs CLI11 (apt-get install libcli11-dev)".

find_package(CLI11 CONFIG QUIET)
find_path(READLINE_INCLUDE_DIR readline/readline.h)
find_library(READLINE_LIBRARY readline)
if(READLINE_INCLUDE_DIR AND READLINE_LIBRARY AND NOT TARGET remotefs::readline)
    add_library(remotefs::readline INTERFACE IMPORTED)
    set_target_properties(remotefs::readline PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${READLINE_INCLUDE_DIR}"
        INTERFACE_LINK_LIBRARIES "${READLINE_LIBRARY}")
endif()
if(REMOTEFS_TESTS)
    find_package(GTest QUIET)
endif()

function(remotefs_needs_libraries target result)
    set(missing_names "")
    set(missing_packages "")
    foreach(library IN LISTS ARGN)
        if(library STREQUAL "CLI11")
            set(present_target CLI11::CLI11)
            set(name CLI11)
            set(package libcli11-dev)
        elseif(library STREQUAL "readline")
            set(present_target remotefs::readline)
            set(name "GNU readline")
            set(package libreadline-dev)
        elseif(library STREQUAL "GTest")
            set(present_target GTest::gtest)
            set(name GoogleTest)
            set(package libgtest-dev)
        else()
            message(FATAL_ERROR "remotefs_needs_libraries: no rule for the library ${library}")
        endif()
        if(NOT TARGET ${present_target})
            list(APPEND missing_names "${name}")
            list(APPEND missing_packages ${package})
        endif()
    endforeach()
    if(missing_names)
        list(JOIN missing_names " and " names_text)
        list(JOIN missing_packages " " packages_text)
        message(WARNING "${target} is not built: it needs ${names_text} "
                        "(apt-get install ${packages_text})")
        set(${result} FALSE PARENT_SCOPE)
    else()
        set(${result} TRUE PARENT_SCOPE)
    endif()
endfunction()
