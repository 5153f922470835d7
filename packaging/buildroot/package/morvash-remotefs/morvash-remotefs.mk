################################################################################
#
# morvash-remotefs
#
################################################################################

# SPDX-License-Identifier: MIT
# The sources are the project tree this external tree is part of (set
# MORVASH_REMOTEFS_SITE to another checkout). Buildroot copies the whole
# tree: remove build/ from it first, or point the site at a clean checkout.
# The version is the project's (project(VERSION) in CMakeLists.txt);
# packaging/check-recipes fails when the two differ.
MORVASH_REMOTEFS_VERSION = 0.1.0
MORVASH_REMOTEFS_SITE ?= $(realpath $(BR2_EXTERNAL_MORVASH_REMOTEFS_PATH)/../..)
MORVASH_REMOTEFS_SITE_METHOD = local
MORVASH_REMOTEFS_LICENSE = MIT
MORVASH_REMOTEFS_LICENSE_FILES = LICENSE

# The daemon alone: the host tooling and the tests need host libraries. The
# unit and the init script come from this package's folder, installed by
# Buildroot for the image's init system (below); the project's install
# brings the daemon and, where logrotate is, the rotation of the init
# script's log.
MORVASH_REMOTEFS_CONF_OPTS = \
	-DREMOTEFS_HOST_TOOLS=OFF \
	-DREMOTEFS_TESTS=OFF \
	-DREMOTEFS_INSTALL_SYSTEMD_UNIT=OFF \
	-DREMOTEFS_INSTALL_INIT_SCRIPT=OFF

# What the package puts into the target; checked after its install.
MORVASH_REMOTEFS_TARGET_FILES = /usr/sbin/morvash-remotefs

ifeq ($(BR2_STATIC_LIBS),y)
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_STATIC=ON
else
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_STATIC=OFF
endif

ifeq ($(BR2_PACKAGE_LOGROTATE),y)
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_INSTALL_LOGROTATE=ON
MORVASH_REMOTEFS_TARGET_FILES += /etc/logrotate.d/morvash-remotefs
else
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_INSTALL_LOGROTATE=OFF
endif

# BusyBox and SysV init (and OpenRC, which runs it when a package has no
# script of its own for it) start the init script as S90 from rcS.
define MORVASH_REMOTEFS_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(MORVASH_REMOTEFS_PKGDIR)/S90morvash-remotefs \
		$(TARGET_DIR)/etc/init.d/S90morvash-remotefs
endef

define MORVASH_REMOTEFS_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(MORVASH_REMOTEFS_PKGDIR)/morvash-remotefs.service \
		$(TARGET_DIR)/usr/lib/systemd/system/morvash-remotefs.service
endef

ifeq ($(BR2_INIT_SYSTEMD),y)
MORVASH_REMOTEFS_TARGET_FILES += /usr/lib/systemd/system/morvash-remotefs.service
endif
ifneq ($(BR2_INIT_BUSYBOX)$(BR2_INIT_SYSV)$(BR2_INIT_OPENRC),)
MORVASH_REMOTEFS_TARGET_FILES += /etc/init.d/S90morvash-remotefs
endif

define MORVASH_REMOTEFS_CHECK_TARGET_FILES
	$(foreach f,$(MORVASH_REMOTEFS_TARGET_FILES),\
		test -f $(TARGET_DIR)$(f) || { echo "morvash-remotefs: $(f) was not installed"; exit 1; }$(sep))
endef
MORVASH_REMOTEFS_POST_INSTALL_TARGET_HOOKS += MORVASH_REMOTEFS_CHECK_TARGET_FILES

$(eval $(cmake-package))
