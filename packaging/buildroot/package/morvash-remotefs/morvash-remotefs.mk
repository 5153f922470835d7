# SPDX-License-Identifier: MIT
################################################################################
#
# morvash-remotefs
#
################################################################################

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

# The daemon alone: the host tooling and the tests need host libraries.
MORVASH_REMOTEFS_CONF_OPTS = \
	-DREMOTEFS_HOST_TOOLS=OFF \
	-DREMOTEFS_TESTS=OFF \
	-DREMOTEFS_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system \
	-DREMOTEFS_INIT_SCRIPT_DIR=/etc/init.d \
	-DREMOTEFS_INIT_SCRIPT_NAME=S90morvash-remotefs

# What the package puts into the target; checked after its install.
MORVASH_REMOTEFS_TARGET_FILES = /usr/sbin/morvash-remotefs

ifeq ($(BR2_STATIC_LIBS),y)
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_STATIC=ON
else
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_STATIC=OFF
endif

# The unit for systemd, the init script (run by BusyBox's rcS as S90) for
# BusyBox or SysV init, and the rotation of the init script's log where
# logrotate is.
ifeq ($(BR2_INIT_SYSTEMD),y)
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_INSTALL_SYSTEMD_UNIT=ON
MORVASH_REMOTEFS_TARGET_FILES += /usr/lib/systemd/system/morvash-remotefs.service
else
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_INSTALL_SYSTEMD_UNIT=OFF
endif
ifneq ($(BR2_INIT_BUSYBOX)$(BR2_INIT_SYSV),)
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_INSTALL_INIT_SCRIPT=ON
MORVASH_REMOTEFS_TARGET_FILES += /etc/init.d/S90morvash-remotefs
else
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_INSTALL_INIT_SCRIPT=OFF
endif
ifeq ($(BR2_PACKAGE_LOGROTATE),y)
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_INSTALL_LOGROTATE=ON
MORVASH_REMOTEFS_TARGET_FILES += /etc/logrotate.d/morvash-remotefs
else
MORVASH_REMOTEFS_CONF_OPTS += -DREMOTEFS_INSTALL_LOGROTATE=OFF
endif

define MORVASH_REMOTEFS_CHECK_TARGET_FILES
	$(foreach f,$(MORVASH_REMOTEFS_TARGET_FILES),\
		test -f $(TARGET_DIR)$(f) || { echo "morvash-remotefs: $(f) was not installed"; exit 1; }$(sep))
endef
MORVASH_REMOTEFS_POST_INSTALL_TARGET_HOOKS += MORVASH_REMOTEFS_CHECK_TARGET_FILES

$(eval $(cmake-package))
