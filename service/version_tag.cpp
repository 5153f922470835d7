// SPDX-License-Identifier: MIT
// The version this binary was built as, for `strings morvash-remotefs` on a
// board. The daemon takes no arguments (it would serve its channel instead of
// printing anything), so the text is only carried, never read.
#include "remotefs_version.h"

[[gnu::used]] extern const char REMOTEFS_VERSION_TAG[] =
    "morvash-remotefs version " REMOTEFS_VERSION;
