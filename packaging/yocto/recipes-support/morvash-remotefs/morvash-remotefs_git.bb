# SPDX-License-Identifier: MIT
SUMMARY = "Remote file service for the peer processor over /dev/smd8"
DESCRIPTION = "A single-threaded daemon that lets a client on the peer processor \
of the board open, read, write, list and change files of this board's file \
systems over the shared-memory character channel /dev/smd8."
HOMEPAGE = "https://git.example.org/morvash-remotefs"
SECTION = "admin"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=4889ad10f89bd06c16142c0a3b417de4"

# The project's version is project(VERSION) in its CMakeLists.txt;
# packaging/check-recipes fails when this one differs from it.
PV = "0.1.0+git"

# Where the sources come from: no default, since the project is had from
# more than one repository. Set the one you have it from, and its revision,
# in local.conf or a bbappend:
#   MORVASH_REMOTEFS_GIT = "git://git.example.org/morvash-remotefs.git;protocol=https;branch=main"
#   SRCREV:pn-morvash-remotefs = "<commit>"
# or build a local checkout with externalsrc (docs/deployment.md). Until then
# the layer parses and the recipe is skipped, saying which variable to set.
MORVASH_REMOTEFS_GIT ??= ""
SRC_URI = "${MORVASH_REMOTEFS_GIT}"
SRCREV ?= "35d24707112ca7f73ab5f9337729ecb8fb6ecf4e"

# The releases of LAYERSERIES_COMPAT whose git fetcher checks out into
# ${WORKDIR}/git, so that S must say so. From walnascar on the default S is
# the checkout, and an S naming ${WORKDIR}/git is an error there.
MORVASH_REMOTEFS_GIT_S_SERIES = "scarthgap"

python () {
    if d.getVar("EXTERNALSRC"):
        return
    if not d.getVar("MORVASH_REMOTEFS_GIT"):
        raise bb.parse.SkipRecipe("set MORVASH_REMOTEFS_GIT to the project's git repository (or EXTERNALSRC to a checkout) in local.conf")
    series = (d.getVar("LAYERSERIES_CORENAMES") or "").split()
    if set(series) & set(d.getVar("MORVASH_REMOTEFS_GIT_S_SERIES").split()):
        d.setVar("S", "${WORKDIR}/git")
}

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
