# Install rules and the Debian package of the daemon.
#   cmake --install build/release                 # daemon, unit, init script, docs
#   cd build/release && cpack -G DEB               # morvash-remotefs_<version>_<arch>.deb
# Components: "daemon" (what a board needs; the only one packaged) and
# "peer" (the host tool remotefs-peer, installed by cmake --install only).

# A system service: install under /usr unless told otherwise, so the unit's
# ExecStart, the init script and the package all agree on /usr/sbin.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(REMOTEFS_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Directory of the systemd unit, relative to the install prefix")
set(REMOTEFS_INIT_SCRIPT_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d CACHE PATH
    "Directory of the SysV/BusyBox init script")
set(REMOTEFS_PACKAGE_MAINTAINER "morvash-remotefs maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

set(remotefs_packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)
get_filename_component(remotefs_packaging ${remotefs_packaging} ABSOLUTE)

# The checked-in unit and init script name /usr/sbin/morvash-remotefs, so they
# can be verified as they are; another prefix gets copies with its own path.
set(remotefs_unit ${remotefs_packaging}/morvash-remotefs.service)
set(remotefs_init ${remotefs_packaging}/morvash-remotefs.init)
set(remotefs_daemon_path ${CMAKE_INSTALL_FULL_SBINDIR}/morvash-remotefs)
if(NOT remotefs_daemon_path STREQUAL "/usr/sbin/morvash-remotefs")
    foreach(source unit init)
        file(READ ${remotefs_${source}} text)
        string(REPLACE "/usr/sbin/morvash-remotefs" "${remotefs_daemon_path}" text "${text}")
        get_filename_component(name ${remotefs_${source}} NAME)
        file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name} "${text}")
        set(remotefs_${source} ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name})
    endforeach()
endif()

install(TARGETS morvash-remotefs RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT daemon)
install(FILES ${remotefs_unit} DESTINATION ${REMOTEFS_SYSTEMD_UNIT_DIR} COMPONENT daemon)
install(PROGRAMS ${remotefs_init} DESTINATION ${REMOTEFS_INIT_SCRIPT_DIR}
        RENAME morvash-remotefs COMPONENT daemon)
install(FILES README.md docs/protocol.md docs/deployment.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT daemon)
if(TARGET remotefs-peer)
    install(TARGETS remotefs-peer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT peer)
endif()

# ---- Debian package (cpack -G DEB) -------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvash-remotefs)
set(CPACK_PACKAGE_VENDOR "morvash-remotefs")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "remote file service for the peer processor over /dev/smd8")
# The extended text of the Debian description (the summary is its first line).
set(CPACK_COMPONENT_DAEMON_DESCRIPTION
    "A single-threaded daemon that lets a client on the peer processor of the board\nopen, read, write, list and change files of this board's file systems over the\nshared-memory character channel /dev/smd8. Comes with a systemd unit and a\nSysV/BusyBox init script.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "${REMOTEFS_PACKAGE_MAINTAINER}")
# Boards get the stripped binary (with the target's own strip when cross-built).
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon)
set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME morvash-remotefs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${REMOTEFS_PACKAGE_MAINTAINER}")

# Cross builds name the board's architecture; native builds ask dpkg.
if(CMAKE_CROSSCOMPILING AND DEFINED REMOTEFS_DEB_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${REMOTEFS_DEB_ARCHITECTURE})
endif()

# The daemon links the C library alone: a static build depends on nothing; a
# native dynamic build lets dpkg-shlibdeps find the libc6 version; a cross
# build cannot run it on the target's libraries and names libc6 plainly.
if(REMOTEFS_STATIC)
    set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "")
elseif(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "libc6")
else()
    find_program(REMOTEFS_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(REMOTEFS_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_DAEMON_PACKAGE_SHLIBDEPS ON)
    else()
        set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "libc6")
    endif()
endif()

# Maintainer scripts enable and start the service with whichever init system
# the board runs; the init script is a configuration file the board may edit.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles
     "${REMOTEFS_INIT_SCRIPT_DIR}/morvash-remotefs\n")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/conffiles
    ${remotefs_packaging}/debian/postinst
    ${remotefs_packaging}/debian/prerm
    ${remotefs_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
