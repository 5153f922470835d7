# SPDX-License-Identifier: MIT
# Read by cpack when it builds the package (CPACK_PROJECT_CONFIG_FILE), after
# the build: what can only be known from the built daemon.

# A dynamic build depends on each run-time library it was linked against, at
# least in the newest symbol version the binary asks of it: dpkg then refuses
# the package on a board whose libraries could not run it. Read from the ELF
# file itself, so a cross build gets the same answer as a native one without
# the target's dpkg data. The libraries a C++ daemon can need, with the
# Debian package and the symbol version prefix of each:
set(remotefs_library_packages
    "libc.so.6=libc6=GLIBC_" "libm.so.6=libc6=GLIBC_" "libpthread.so.0=libc6=GLIBC_"
    "libdl.so.2=libc6=GLIBC_" "librt.so.1=libc6=GLIBC_"
    # 32-bit ARM: the 64-bit division helpers come from the shared libgcc.
    "libgcc_s.so.1=libgcc-s1=GCC_" "libstdc++.so.6=libstdc++6=GLIBCXX_")
if(NOT CPACK_REMOTEFS_STATIC)
    if(NOT CPACK_REMOTEFS_READELF)
        message(FATAL_ERROR "readelf was not found: it is needed to compute the package's "
                            "dependencies (apt-get install binutils)")
    endif()
    execute_process(COMMAND ${CPACK_REMOTEFS_READELF} -W --dynamic --version-info
                            ${CPACK_REMOTEFS_DAEMON}
                    OUTPUT_VARIABLE elf RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "readelf could not read ${CPACK_REMOTEFS_DAEMON}")
    endif()
    string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]\n]*\\]" needed_entries "${elf}")
    set(needed "")
    foreach(entry IN LISTS needed_entries)
        string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
        list(APPEND needed ${library})
    endforeach()
    # "File: libc.so.6 ..." heads the version names needed of that library.
    string(REPLACE "\n" ";" lines "${elf}")
    set(file "")
    foreach(line IN LISTS lines)
        if(line MATCHES "File: ([^ ]+)")
            set(file ${CMAKE_MATCH_1})
        elseif(line MATCHES "Name: ([A-Z+]+_)([0-9][0-9.]*)" AND NOT file STREQUAL "")
            string(MAKE_C_IDENTIFIER "newest_${file}_${CMAKE_MATCH_1}" key)
            if(NOT DEFINED ${key} OR CMAKE_MATCH_2 VERSION_GREATER ${key})
                set(${key} ${CMAKE_MATCH_2})
            endif()
        endif()
    endforeach()
    set(depends "")
    foreach(library IN LISTS needed)
        if(library MATCHES "^ld-linux")
            continue() # the dynamic loader: part of libc6, named through libc.so.6
        endif()
        set(package "")
        foreach(row IN LISTS remotefs_library_packages)
            string(REPLACE "=" ";" row "${row}")
            list(GET row 0 row_library)
            if(row_library STREQUAL library)
                list(GET row 1 package)
                list(GET row 2 prefix)
            endif()
        endforeach()
        if(package STREQUAL "")
            message(FATAL_ERROR "the daemon needs ${library}, whose Debian package is not known "
                                "here (cmake/cpack-package.cmake): the Depends would be incomplete")
        endif()
        string(MAKE_C_IDENTIFIER "newest_${library}_${prefix}" key)
        if(NOT DEFINED ${key})
            message(FATAL_ERROR "the daemon names no ${prefix} symbol version of ${library}")
        endif()
        # Several libraries of one package: the highest version of them all.
        string(MAKE_C_IDENTIFIER "version_${package}" package_key)
        if(NOT DEFINED ${package_key})
            list(APPEND depends ${package})
            set(${package_key} ${${key}})
        elseif(${key} VERSION_GREATER ${package_key})
            set(${package_key} ${${key}})
        endif()
    endforeach()
    list(SORT depends) # as dpkg-shlibdeps orders them
    set(text "")
    foreach(package IN LISTS depends)
        string(MAKE_C_IDENTIFIER "version_${package}" package_key)
        list(APPEND text "${package} (>= ${${package_key}})")
    endforeach()
    string(REPLACE ";" ", " text "${text}")
    set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "${text}")
else()
    set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "")
endif()

if(CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "@maintainer\\.invalid>$")
    message(WARNING "the package's Maintainer is the placeholder '${CPACK_DEBIAN_PACKAGE_MAINTAINER}'"
                    ": configure with -DREMOTEFS_PACKAGE_MAINTAINER=\"Name <address>\"")
endif()
