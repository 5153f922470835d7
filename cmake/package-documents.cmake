# SPDX-License-Identifier: MIT
# What every Debian package carries in /usr/share/doc/PACKAGE besides the
# project's docs: the copyright file (machine-readable format 1.0, its
# licence text taken from LICENSE), the changelog (packaging/debian/
# changelog.in, compressed). Included by install.cmake; installed with the
# daemon.

set(remotefs_package_docs ${CMAKE_CURRENT_BINARY_DIR}/packaging/doc)

# copyright: LICENSE's own copyright line and its text, each line indented
# by one blank and an empty line written " .", as the format wants.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE remotefs_license_lines)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE)
set(remotefs_copyright_holder "")
set(remotefs_license_text "")
foreach(line IN LISTS remotefs_license_lines)
    if(remotefs_copyright_holder STREQUAL "" AND line MATCHES "^Copyright \\(c\\) (.*)$")
        set(remotefs_copyright_holder "${CMAKE_MATCH_1}")
    endif()
    if(line STREQUAL "")
        string(APPEND remotefs_license_text " .\n")
    else()
        string(APPEND remotefs_license_text " ${line}\n")
    endif()
endforeach()
if(remotefs_copyright_holder STREQUAL "")
    message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line for the packages' copyright file")
endif()
file(WRITE ${remotefs_package_docs}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: morvash-remotefs

Files: *
Copyright: ${remotefs_copyright_holder}
License: MIT
Comment: MIT is the SPDX name of these terms, which Debian also calls Expat.

License: MIT
${remotefs_license_text}")

# changelog: its newest entry must be this version, so a version change
# cannot be packaged without its entry.
file(STRINGS ${remotefs_packaging}/debian/changelog.in remotefs_changelog_top LIMIT_COUNT 1)
if(NOT remotefs_changelog_top MATCHES "^morvash-remotefs \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog.in begins with '${remotefs_changelog_top}': "
                        "add an entry for version ${PROJECT_VERSION} at its top")
endif()
configure_file(${remotefs_packaging}/debian/changelog.in ${remotefs_package_docs}/changelog @ONLY)

install(FILES ${remotefs_package_docs}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT daemon)
# The project's documents, each larger than 4 kB: compressed where gzip is,
# as Debian Policy (12.3) says of such files in /usr/share/doc (the service
# files name them as installed: install-service-files.cmake).
set(remotefs_docs_compressed ${REMOTEFS_GZIP})
foreach(document README.md docs/protocol.md docs/deployment.md)
    get_filename_component(name ${document} NAME)
    if(remotefs_docs_compressed)
        remotefs_gzip(${PROJECT_SOURCE_DIR}/${document} ${remotefs_package_docs}/${name}.gz)
        install(FILES ${remotefs_package_docs}/${name}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
                COMPONENT daemon)
    else()
        install(FILES ${PROJECT_SOURCE_DIR}/${document} DESTINATION ${CMAKE_INSTALL_DOCDIR}
                COMPONENT daemon)
    endif()
endforeach()
if(REMOTEFS_GZIP)
    remotefs_gzip(${remotefs_package_docs}/changelog ${remotefs_package_docs}/changelog.gz)
    install(FILES ${remotefs_package_docs}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
            COMPONENT daemon)
else()
    install(FILES ${remotefs_package_docs}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR}
            COMPONENT daemon)
endif()
