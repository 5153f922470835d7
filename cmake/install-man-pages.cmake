# SPDX-License-Identifier: MIT
# The manual pages (docs/man/), compressed as distributions ship them:
# morvash-remotefs(8) goes with the daemon (component "daemon", and so into
# the packages), remotefs-peer(1) with the host tool (component "peer").
# Included by install.cmake.

find_program(REMOTEFS_GZIP gzip)
set(remotefs_man_source ${PROJECT_SOURCE_DIR}/docs/man)
set(remotefs_man_build ${CMAKE_CURRENT_BINARY_DIR}/man)

# remotefs_gzip(SOURCE DESTINATION): DESTINATION is SOURCE compressed (-n:
# no name or time stamp, so it is the same on every run), written when CMake
# configures, so that an install of the daemon target alone finds it; a
# change of SOURCE configures again.
function(remotefs_gzip source destination)
    get_filename_component(directory ${destination} DIRECTORY)
    file(MAKE_DIRECTORY ${directory})
    execute_process(COMMAND ${REMOTEFS_GZIP} -9nc ${source} OUTPUT_FILE ${destination}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${source} failed")
    endif()
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

# remotefs_man_page(PAGE SECTION COMPONENT): installs docs/man/PAGE.SECTION
# into man<SECTION>, as PAGE.SECTION.gz where gzip is found.
function(remotefs_man_page page section component)
    set(source ${remotefs_man_source}/${page}.${section})
    if(REMOTEFS_GZIP)
        set(page_file ${remotefs_man_build}/${page}.${section}.gz)
        remotefs_gzip(${source} ${page_file})
    else()
        set(page_file ${source})
    endif()
    install(FILES ${page_file} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
endfunction()

remotefs_man_page(morvash-remotefs 8 daemon)
if(TARGET remotefs-peer)
    remotefs_man_page(remotefs-peer 1 peer)
endif()
