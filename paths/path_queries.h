// Path queries: size, file-system statistics, status record and existence.
#pragma once

#include <cstdint>

void handle_path_fsize(int8_t fdpos, const uint8_t* data, uint16_t length); // CMD_PATH_FSIZE (11)
void handle_statfs(int8_t fdpos, const uint8_t* data, uint16_t length);     // CMD_STATFS (12)
void handle_stat(int8_t fdpos, const uint8_t* data, uint16_t length);       // CMD_STAT (13)
void handle_find(int8_t fdpos, const uint8_t* data, uint16_t length);       // CMD_FIND (17)
