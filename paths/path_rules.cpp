// SPDX-License-Identifier: MIT
#include "paths/path_rules.h"

#include <mntent.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char MOUNT_TABLE[] = "/proc/mounts";
constexpr size_t SD_ROOT_PREFIX_LENGTH = sizeof RFS_SD_ROOT_PREFIX - 1; // 14
constexpr int MOUNT_ENTRY_BUFFER = 1024;

} // namespace

bool path_arg(const uint8_t* data, uint16_t length, char* buffer) {
    // Tested in 16 bits: a length of 0 wraps to 65535 and is refused too.
    if (static_cast<uint16_t>(length - 1) > RFS_PATH_ARG_MAX - 1) {
        printf("datalen is invalid\n\r");
        return false;
    }
    memcpy(buffer, data, length);
    buffer[length] = '\0'; // a NUL inside the data ends the path earlier
    return true;
}

bool is_sd_path(const char* path) {
    return strncmp(path, RFS_SD_ROOT_PREFIX, SD_ROOT_PREFIX_LENGTH) == 0;
}

bool sd_card_present() {
    FILE* table = setmntent(MOUNT_TABLE, "r");
    if (table == nullptr) {
        puts("Failed to read /proc/mounts file");
        return false;
    }
    mntent entry{};
    char strings[MOUNT_ENTRY_BUFFER];
    while (getmntent_r(table, &entry, strings, sizeof strings) != nullptr) {
        if (strcmp(entry.mnt_dir, RFS_SD_MOUNT_DIR) == 0) {
            endmntent(table);
            return true;
        }
    }
    printf("sd card not insert!!!\n\r");
    endmntent(table);
    return false;
}

bool sd_guard(const char* path) {
    // The test is on the text alone; the mount table is read only for paths
    // under the SD root, and afresh every time.
    return !is_sd_path(path) || sd_card_present();
}

bool sd_guard_pair(const char* source, const char* destination) {
    return !(is_sd_path(source) || is_sd_path(destination)) || sd_card_present();
}
