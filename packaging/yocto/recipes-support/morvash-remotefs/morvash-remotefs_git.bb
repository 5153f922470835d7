# SPDX-License-Identifier: MIT
SUMMARY = "Remote file service for the peer processor over /dev/smd8"
DESCRIPTION = "A single-threaded daemon that lets a client on the peer processor \
of the board open, read, write, list and change files of this board's file \
systems over the shared-memory character channel /dev/smd8."
SECTION = "admin"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=4889ad10f89bd06c16142c0a3b417de4"

# The project's version is project(VERSION) in its CMakeLists.txt;
# packaging/check-recipes fails when this one differs from it.
PV = "0.1.0+git"

# Where the sources come from. The defaults parse without a network (a fixed
# revision: the fetcher asks nothing while parsing); set the repository you
# have the project from, and its revision, in local.conf or a bbappend:
#   MORVASH_REMOTEFS_GIT = "git://git.example.org/morvash-remotefs.git;protocol=https;branch=main"
#   SRCREV:pn-morvash-remotefs = "<commit>"
# or build a local checkout with externalsrc (docs/deployment.md).
MORVASH_REMOTEFS_GIT ??= "git://git.example.com/morvash-remotefs.git;protocol=https;branch=main"
SRC_URI = "${MORVASH_REMOTEFS_GIT}"
SRCREV ?= "35d24707112ca7f73ab5f9337729ecb8fb6ecf4e"
# The git checkout: ${WORKDIR}/git on every release of LAYERSERIES_COMPAT
# (from styhead on the fetcher unpacks into ${UNPACKDIR} and moves the
# checkout there). The recipe takes no local files from SRC_URI: the unit and
# the init script come from the sources, through the project's install.
S = "${WORKDIR}/git"

inherit cmake systemd update-rc.d

# The daemon alone (the host tooling and the tests need host libraries),
# with the unit and the init script where this distribution keeps them.
EXTRA_OECMAKE = " \
    -DCMAKE_BUILD_TYPE=Release \
    -DREMOTEFS_HOST_TOOLS=OFF \
    -DREMOTEFS_TESTS=OFF \
    -DREMOTEFS_SYSTEMD_UNIT_DIR=${systemd_system_unitdir} \
    -DREMOTEFS_INIT_SCRIPT_DIR=${INIT_D_DIR} \
    -DREMOTEFS_LOGROTATE_DIR=${sysconfdir}/logrotate.d \
    -DCMAKE_INSTALL_DOCDIR=${docdir}/${BPN} \
"
# PACKAGECONFIG:append:pn-morvash-remotefs = " static" for a binary that
# needs no library on the board.
PACKAGECONFIG ??= ""
PACKAGECONFIG[static] = "-DREMOTEFS_STATIC=ON,-DREMOTEFS_STATIC=OFF"

# The systemd class enables the unit where systemd is the init system (and
# drops the init script when sysvinit is not a DISTRO_FEATURE); update-rc.d
# links the init script where SysV init is.
SYSTEMD_SERVICE:${PN} = "morvash-remotefs.service"
INITSCRIPT_NAME = "morvash-remotefs"
INITSCRIPT_PARAMS = "defaults 90 10"

# Exactly what the package holds; the docs, the drop-in examples and the
# manual page go to ${PN}-doc (${docdir}, ${mandir}).
FILES:${PN} = " \
    ${sbindir}/morvash-remotefs \
    ${systemd_system_unitdir}/morvash-remotefs.service \
    ${INIT_D_DIR}/morvash-remotefs \
    ${sysconfdir}/logrotate.d/morvash-remotefs \
"
CONFFILES:${PN} = "${INIT_D_DIR}/morvash-remotefs ${sysconfdir}/logrotate.d/morvash-remotefs"
