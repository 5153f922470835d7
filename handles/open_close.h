// Open and close: the two commands that give the client its descriptors and
// take them back.
#pragma once

#include <cstdint>

// CMD_OPEN (10). Data: path, ',', flags u32, ',', mode u32, located from the end.
// Always answers status -1; the 4 data bytes say whether a file was opened.
void handle_open(int8_t fdpos, const uint8_t* data, uint16_t length);
// CMD_CLOSE (1): fsync() then one close(), on a descriptor of the client only.
void handle_close(int32_t fd);

// Open request data, n bytes, located from the end:
//   path (n - 10 bytes) | ',' | flags u32 | ',' | mode u32
// so a valid request has 11 to PATH_ARG_MAX + 10 (138) bytes. The flags and
// mode are the board's own open() flags and permission bits, passed untranslated.
constexpr uint16_t OPEN_TRAILER_SIZE = 10;
constexpr uint16_t OPEN_FLAGS_FROM_END = 9;        // flags at n - 9
constexpr uint16_t OPEN_MODE_FROM_END = 4;         // mode at n - 4
constexpr uint16_t OPEN_FIRST_COMMA_FROM_END = 10; // ',' at n - 10
constexpr uint16_t OPEN_SECOND_COMMA_FROM_END = 5; // ',' at n - 5
constexpr uint8_t OPEN_DELIMITER = ',';
// The reply always has status -1; its 4 data bytes are the descriptor or -1.
constexpr uint16_t OPEN_REPLY_SIZE = 4;
constexpr int32_t OPEN_FAILED = -1;
