// SPDX-License-Identifier: MIT
// Path queries: size, file-system statistics, status record and existence.
// None of them changes anything or keeps state between requests.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>

#include "protocol/records.h"

void handle_path_fsize(int8_t fdpos, const uint8_t* data, uint16_t length); // RFS_CMD_PATH_FSIZE (11)
void handle_statfs(int8_t fdpos, const uint8_t* data, uint16_t length);     // RFS_CMD_STATFS (12)
void handle_stat(int8_t fdpos, const uint8_t* data, uint16_t length);       // RFS_CMD_STAT (13)
void handle_find(int8_t fdpos, const uint8_t* data, uint16_t length);       // RFS_CMD_FIND (17)

// Packs a stat() result into the RFS_STAT_RECORD_SIZE bytes at record, each field
// cut to its width; the two padding bytes are set to zero.
void pack_stat_record(const struct stat& status, uint8_t* record);
// Packs a statfs() result into the RFS_STATFS_RECORD_SIZE bytes at record.
void pack_statfs_record(const struct statfs& stats, uint8_t* record);
