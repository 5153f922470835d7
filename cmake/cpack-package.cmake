# Read by cpack when it builds the package (CPACK_PROJECT_CONFIG_FILE), after
# the build: what can only be known from the built daemon.

# A dynamic build depends on the C library it was linked against, at least
# in the newest GLIBC_ symbol version the binary asks for: dpkg then refuses
# the package on a board whose C library could not run it. Read from the ELF
# file itself, so a cross build gets the same answer as a native one without
# the target's dpkg data.
if(NOT CPACK_REMOTEFS_STATIC)
    if(NOT CPACK_REMOTEFS_READELF)
        message(FATAL_ERROR "readelf was not found: it is needed to compute the package's "
                            "libc6 dependency (apt-get install binutils)")
    endif()
    execute_process(COMMAND ${CPACK_REMOTEFS_READELF} -W --dynamic --version-info
                            ${CPACK_REMOTEFS_DAEMON}
                    OUTPUT_VARIABLE elf RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "readelf could not read ${CPACK_REMOTEFS_DAEMON}")
    endif()
    # Every library it needs must be part of libc6, or the package would
    # promise too little.
    string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" needed "${elf}")
    foreach(entry IN LISTS needed)
        string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
        if(NOT library MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|libpthread\\.so\\.0|libdl\\.so\\.2|librt\\.so\\.1|ld-linux.*)$")
            message(FATAL_ERROR "the daemon needs ${library}, which is not part of libc6: "
                                "the package's Depends would be incomplete")
        endif()
    endforeach()
    string(REGEX MATCHALL "Name: GLIBC_[0-9][0-9.]*" versions "${elf}")
    set(newest "")
    foreach(version IN LISTS versions)
        string(REPLACE "Name: GLIBC_" "" version "${version}")
        if(newest STREQUAL "" OR version VERSION_GREATER newest)
            set(newest ${version})
        endif()
    endforeach()
    if(newest STREQUAL "")
        message(FATAL_ERROR "${CPACK_REMOTEFS_DAEMON} names no GLIBC_ symbol version")
    endif()
    set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "libc6 (>= ${newest})")
else()
    set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "")
endif()

if(CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "@maintainer\\.invalid>$")
    message(WARNING "the package's Maintainer is the placeholder '${CPACK_DEBIAN_PACKAGE_MAINTAINER}'"
                    ": configure with -DREMOTEFS_PACKAGE_MAINTAINER=\"Name <address>\"")
endif()
