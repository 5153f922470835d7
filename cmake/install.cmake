# SPDX-License-Identifier: MIT
# Install rules and the Debian package of the daemon.
#   cmake --install build/release                            # to the configured prefix (/usr)
#   DESTDIR=stage cmake --install build --prefix /opt/rfs    # another prefix, chosen now
#   cd build/release && cpack -G DEB    # morvash-remotefs[-static]_<version>_<arch>.deb
# Components: "daemon" (what a board needs; the only one packaged) and
# "peer" (the host tool remotefs-peer, installed by cmake --install only).

# The static and the dynamic build are two Debian packages of their own
# names, each replacing the other, so both are never installed at once and a
# copied .deb still says which it is.
if(REMOTEFS_STATIC)
    set(remotefs_package morvash-remotefs-static)
    set(remotefs_other_package morvash-remotefs)
    set(remotefs_linkage "This build is statically linked: it needs no library on the board.")
else()
    set(remotefs_package morvash-remotefs)
    set(remotefs_other_package morvash-remotefs-static)
    set(remotefs_linkage "This build is dynamically linked against the C library.")
endif()

# A system service: install under /usr unless told otherwise.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)
# The documents go to share/doc/<package>, as Debian has them: the static
# build's to share/doc/morvash-remotefs-static. A CMAKE_INSTALL_DOCDIR given
# with -D wins.
if("$CACHE{CMAKE_INSTALL_DOCDIR}" STREQUAL "")
    set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${remotefs_package})
endif()

# Where the service files go: under the prefix, except for the system's own
# (/usr) or when REMOTEFS_INSTALL_SYSTEM_CONFIG asks for the places systemd,
# init and logrotate read (cmake/service-file-dirs.cmake; docs/deployment.md
# has the table). Each directory variable, given, wins; a relative directory
# is taken under the prefix of the install.
# STRING, not PATH: CMake would make a relative PATH given with -D absolute.
# Build trees configured before 0.1.0's packaging fixes hold the old defaults
# in their caches; those are dropped so the new ones apply.
foreach(old_default "REMOTEFS_SYSTEMD_UNIT_DIR=lib/systemd/system"
        "REMOTEFS_PACKAGE_MAINTAINER=morvash-remotefs maintainers <root@localhost>"
        "REMOTEFS_INIT_SCRIPT_DIR=/etc/init.d" "REMOTEFS_LOGROTATE_DIR=/etc/logrotate.d")
    string(REGEX MATCH "^[^=]*" name "${old_default}")
    string(REGEX REPLACE "^[^=]*=" "" value "${old_default}")
    if(DEFINED CACHE{${name}} AND "$CACHE{${name}}" STREQUAL value)
        unset(${name} CACHE)
    endif()
endforeach()
option(REMOTEFS_INSTALL_SYSTEM_CONFIG
    "Under a prefix other than /usr, put the unit, the init script and the logrotate file where the system reads them (/etc/...) instead of under the prefix"
    OFF)
set(REMOTEFS_SYSTEMD_UNIT_DIR "" CACHE STRING
    "Directory of the systemd unit; empty: <prefix>/lib/systemd/system (see REMOTEFS_INSTALL_SYSTEM_CONFIG)")
option(REMOTEFS_INSTALL_SYSTEMD_UNIT "Install the systemd unit" ON)
set(REMOTEFS_INIT_SCRIPT_DIR "" CACHE STRING
    "Directory of the SysV/BusyBox init script; empty: /etc/init.d for the prefix /usr, else <prefix>/etc/init.d")
set(REMOTEFS_INIT_SCRIPT_NAME morvash-remotefs CACHE STRING
    "File name of the init script (e.g. S90morvash-remotefs for BusyBox's rcS)")
option(REMOTEFS_INSTALL_INIT_SCRIPT "Install the SysV/BusyBox init script" ON)
set(REMOTEFS_LOGROTATE_DIR "" CACHE STRING
    "Directory of the logrotate file for the init script's log; empty: /etc/logrotate.d for the prefix /usr, else <prefix>/etc/logrotate.d")
option(REMOTEFS_INSTALL_LOGROTATE "Install the logrotate file for the init script's log" ON)
set(REMOTEFS_PACKAGE_MAINTAINER
    "Unset Maintainer (set REMOTEFS_PACKAGE_MAINTAINER) <unset@maintainer.invalid>" CACHE STRING
    "Maintainer field of the Debian package: \"Name <address>\"")

set(remotefs_packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)
get_filename_component(remotefs_packaging ${remotefs_packaging} ABSOLUTE)

install(TARGETS morvash-remotefs RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
# A stripped install (--strip, cpack) also drops the compiler's notes, as
# Debian's own packages do: strip alone keeps .comment and .note.
if(CMAKE_STRIP)
    install(CODE "
if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND [[${CMAKE_STRIP}]] --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/morvash-remotefs\"
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR \"strip --remove-section=.comment of the daemon failed\")
    endif()
endif()
" COMPONENT daemon)
endif()
if(TARGET remotefs-peer)
    install(TARGETS remotefs-peer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT peer)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/install-man-pages.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/package-documents.cmake)

# The unit, the init script, the logrotate file and the drop-in examples name
# the daemon and the docs; the checked-in ones name them under /usr, so they
# can be verified as they are. The prefix is known for certain only when the
# install runs (cmake --install --prefix, make install, cpack), so that is
# when they are written and placed: cmake/install-service-files.cmake.
install(CODE "
set(remotefs_packaging [[${remotefs_packaging}]])
set(remotefs_work_dir [[${CMAKE_CURRENT_BINARY_DIR}/packaging/installed]])
set(remotefs_sbindir [[${CMAKE_INSTALL_SBINDIR}]])
set(remotefs_docdir [[${CMAKE_INSTALL_DOCDIR}]])
set(remotefs_unit_dir [[${REMOTEFS_SYSTEMD_UNIT_DIR}]])
set(remotefs_install_unit ${REMOTEFS_INSTALL_SYSTEMD_UNIT})
set(remotefs_init_dir [[${REMOTEFS_INIT_SCRIPT_DIR}]])
set(remotefs_init_name [[${REMOTEFS_INIT_SCRIPT_NAME}]])
set(remotefs_install_init ${REMOTEFS_INSTALL_INIT_SCRIPT})
set(remotefs_logrotate_dir [[${REMOTEFS_LOGROTATE_DIR}]])
set(remotefs_install_logrotate ${REMOTEFS_INSTALL_LOGROTATE})
set(remotefs_system_config ${REMOTEFS_INSTALL_SYSTEM_CONFIG})
set(remotefs_docs_compressed ${remotefs_docs_compressed})
include([[${CMAKE_CURRENT_LIST_DIR}/service-file-dirs.cmake]])
" COMPONENT daemon)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install-service-files.cmake COMPONENT daemon)


# ---- Debian package (cpack -G DEB) -------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${remotefs_package})
set(CPACK_PACKAGE_VENDOR "morvash-remotefs")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "remote file service for the peer processor over /dev/smd8")
# The extended text of the Debian description (the summary is its first line).
set(CPACK_COMPONENT_DAEMON_DESCRIPTION
    "A single-threaded daemon that lets a client on the peer processor of the board\nopen, read, write, list and change files of this board's file systems over the\nshared-memory character channel /dev/smd8. Comes with a systemd unit and a\nSysV/BusyBox init script.\n${remotefs_linkage}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "${REMOTEFS_PACKAGE_MAINTAINER}")
# Boards get the stripped binary (with the target's own strip when cross-built).
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon)
set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME ${remotefs_package})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${REMOTEFS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONFLICTS ${remotefs_other_package})
set(CPACK_DEBIAN_DAEMON_PACKAGE_REPLACES ${remotefs_other_package})
if(REMOTEFS_STATIC)
    set(CPACK_DEBIAN_DAEMON_PACKAGE_PROVIDES morvash-remotefs)
endif()

# Cross builds name the board's architecture; native builds ask dpkg.
if(CMAKE_CROSSCOMPILING AND DEFINED REMOTEFS_DEB_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${REMOTEFS_DEB_ARCHITECTURE})
endif()

# The dependency on libc6 is read from the built binary when cpack runs
# (cmake/cpack-package.cmake), the same way for native and cross builds.
find_program(REMOTEFS_READELF NAMES ${CMAKE_READELF} readelf)
set(CPACK_REMOTEFS_READELF ${REMOTEFS_READELF})
set(CPACK_REMOTEFS_DAEMON ${CMAKE_CURRENT_BINARY_DIR}/morvash-remotefs)
set(CPACK_REMOTEFS_STATIC ${REMOTEFS_STATIC})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-package.cmake)

# Maintainer scripts enable and start the service with whichever init system
# the board runs; the files under /etc are configuration files the board may
# edit. The package is installed at the configured prefix.
function(remotefs_full_dir out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/service-file-dirs.cmake)
remotefs_service_file_dirs("${CMAKE_INSTALL_PREFIX}" "${REMOTEFS_INSTALL_SYSTEM_CONFIG}" unit_dir
                           init_dir logrotate_dir)
if(NOT REMOTEFS_INIT_SCRIPT_DIR STREQUAL "")
    remotefs_full_dir(init_dir "${REMOTEFS_INIT_SCRIPT_DIR}")
endif()
if(NOT REMOTEFS_LOGROTATE_DIR STREQUAL "")
    remotefs_full_dir(logrotate_dir "${REMOTEFS_LOGROTATE_DIR}")
endif()
set(remotefs_conffiles "")
if(REMOTEFS_INSTALL_INIT_SCRIPT)
    string(APPEND remotefs_conffiles "${init_dir}/${REMOTEFS_INIT_SCRIPT_NAME}\n")
endif()
if(REMOTEFS_INSTALL_LOGROTATE)
    string(APPEND remotefs_conffiles "${logrotate_dir}/morvash-remotefs\n")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles "${remotefs_conffiles}")
# The maintainer scripts as the source package's build makes them: its
# #DEBHELPER# line expands to an empty one there, and here.
set(remotefs_control_extra ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles)
foreach(script postinst prerm postrm)
    file(READ ${remotefs_packaging}/debian/${script} text)
    string(REPLACE "#DEBHELPER#\n" "\n" text "${text}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/maintainer-scripts/${script} "${text}")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${remotefs_packaging}/debian/${script})
    list(APPEND remotefs_control_extra ${CMAKE_CURRENT_BINARY_DIR}/packaging/maintainer-scripts/${script})
endforeach()
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${remotefs_control_extra})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
