# SPDX-License-Identifier: MIT
# The manual pages (docs/man/), compressed as distributions ship them:
# morvash-remotefs(8) goes with the daemon (component "daemon", and so into
# the packages), remotefs-peer(1) with the host tool (component "peer").
# Included by install.cmake.

find_program(REMOTEFS_GZIP gzip)
set(remotefs_man_source ${PROJECT_SOURCE_DIR}/docs/man)
set(remotefs_man_build ${CMAKE_CURRENT_BINARY_DIR}/man)

# remotefs_man_page(PAGE SECTION COMPONENT): installs docs/man/PAGE.SECTION
# into man<SECTION>, as PAGE.SECTION.gz where gzip is found.
function(remotefs_man_page page section component)
    set(source ${remotefs_man_source}/${page}.${section})
    if(REMOTEFS_GZIP)
        set(page_file ${remotefs_man_build}/${page}.${section}.gz)
        # -n: no name or time stamp in the file, so a rebuild is identical.
        add_custom_command(OUTPUT ${page_file}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${remotefs_man_build}
            COMMAND ${REMOTEFS_GZIP} -9nc ${source} > ${page_file}
            DEPENDS ${source} VERBATIM)
    else()
        set(page_file ${source})
    endif()
    add_custom_target(man_${page} ALL DEPENDS ${page_file})
    install(FILES ${page_file} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
endfunction()

remotefs_man_page(morvash-remotefs 8 daemon)
if(TARGET remotefs-peer)
    remotefs_man_page(remotefs-peer 1 peer)
endif()
