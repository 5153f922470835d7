# SPDX-License-Identifier: MIT
include $(sort $(wildcard $(BR2_EXTERNAL_MORVASH_REMOTEFS_PATH)/package/*/*.mk))
