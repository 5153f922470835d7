// SPDX-License-Identifier: MIT
// Rules shared by every path command: the path argument and the SD-card guard.
#pragma once

#include <cstdint>

#include "protocol/limits.h"

// Takes a single path out of a request's data into buffer (RFS_PATH_BUFFER_SIZE
// bytes), NUL-terminated. False, after "datalen is invalid", when the length
// is 0 or above RFS_PATH_ARG_MAX.
bool path_arg(const uint8_t* data, uint16_t length, char* buffer);

bool is_sd_path(const char* path);
// Reads /proc/mounts afresh: is something mounted exactly on /media/sdcard?
bool sd_card_present();
// True (pass) unless the path is under the SD root and no card is mounted.
// Runs on the command's final path text, before any other file-system call.
bool sd_guard(const char* path);
// The guard of a request naming two paths (move): the mount table decides,
// read once, as soon as either path is under the SD root.
bool sd_guard_pair(const char* source, const char* destination);
