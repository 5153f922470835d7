# SPDX-License-Identifier: MIT
# What every Debian package carries in /usr/share/doc/PACKAGE besides the
# project's docs: the copyright file and the changelog (compressed), both
# those of the source package (debian/copyright, machine-readable format
# 1.0; debian/changelog), so the cpack packages and dpkg-buildpackage's carry
# the same. Included by install.cmake; installed with the daemon.

set(remotefs_package_docs ${CMAKE_CURRENT_BINARY_DIR}/packaging/doc)
file(MAKE_DIRECTORY ${remotefs_package_docs})
configure_file(${PROJECT_SOURCE_DIR}/debian/copyright ${remotefs_package_docs}/copyright COPYONLY)

# changelog: its newest entry must be this version, so a version change
# cannot be packaged without its entry.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog remotefs_changelog_top LIMIT_COUNT 1)
if(NOT remotefs_changelog_top MATCHES "^morvash-remotefs \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "debian/changelog begins with '${remotefs_changelog_top}': "
                        "add an entry for version ${PROJECT_VERSION} at its top")
endif()
configure_file(${PROJECT_SOURCE_DIR}/debian/changelog ${remotefs_package_docs}/changelog COPYONLY)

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
