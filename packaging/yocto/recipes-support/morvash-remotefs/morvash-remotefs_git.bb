# SPDX-License-Identifier: MIT
SUMMARY = "Remote file service for the peer processor over /dev/smd8"
DESCRIPTION = "A single-threaded daemon that lets a client on the peer processor \
of the board open, read, write, list and change files of this board's file \
systems over the shared-memory character channel /dev/smd8."
SECTION = "admin"
# The project ships no licence text yet: set LICENSE and LIC_FILES_CHKSUM to
# the terms it is given to you under.
LICENSE = "CLOSED"

# The project's version is project(VERSION) in its CMakeLists.txt;
# packaging/check-recipes fails when this one differs from it.
PV = "0.1.0+git${SRCPV}"

# Where the sources come from: set MORVASH_REMOTEFS_GIT (and SRCREV) in
# local.conf or a bbappend, or build a local checkout with externalsrc
# (docs/deployment.md).
MORVASH_REMOTEFS_GIT ??= "git://git.invalid/morvash-remotefs.git;protocol=https;branch=main"
SRC_URI = "${MORVASH_REMOTEFS_GIT}"
SRCREV ??= "${AUTOREV}"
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

# Exactly what the package holds; the docs and the drop-in examples go to
# ${PN}-doc (${docdir}).
FILES:${PN} = " \
    ${sbindir}/morvash-remotefs \
    ${systemd_system_unitdir}/morvash-remotefs.service \
    ${INIT_D_DIR}/morvash-remotefs \
    ${sysconfdir}/logrotate.d/morvash-remotefs \
"
CONFFILES:${PN} = "${INIT_D_DIR}/morvash-remotefs ${sysconfdir}/logrotate.d/morvash-remotefs"
