// SPDX-License-Identifier: MIT
#include "paths/storage_roots.h"

#include <sys/stat.h>
#include <unistd.h>

void prepare_storage_roots() {
    // Each root on its own: a missing parent is not created, and a root that
    // cannot be made is left for later requests to fail on.
    static constexpr const char* ROOTS[] = {RFS_UFS_ROOT, RFS_SD_ROOT, RFS_ACDB_ROOT};
    for (const char* root : ROOTS) {
        if (access(root, F_OK) < 0) {
            mkdir(root, 0700);
        }
    }
    int ignored = chdir(RFS_UFS_ROOT);
    (void)ignored;
}
