// Directory listing: one entry per CMD_LIST request through the one cursor.
#pragma once

#include <cstdint>

void handle_list(int8_t fdpos, const uint8_t* data, uint16_t length); // CMD_LIST (16)
