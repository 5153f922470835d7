// The descriptor commands on a file the client opened: read, write, lseek,
// fsize, ftrunc and flush. Each acts only on a descriptor that open obtained
// for the client; any other number is answered as a descriptor that is not open.
#pragma once

#include <cstddef>
#include <cstdint>

void handle_read(int32_t fd, const uint8_t* data, uint16_t length);   // CMD_READ (2)
void handle_write(int32_t fd, const uint8_t* data, uint16_t length);  // CMD_WRITE (3)
void handle_lseek(int32_t fd, const uint8_t* data, uint16_t length);  // CMD_LSEEK (4)
void handle_fsize(int32_t fd);                                        // CMD_FSIZE (5)
void handle_ftrunc(int32_t fd, const uint8_t* data, uint16_t length); // CMD_FTRUNC (6)
void handle_flush(int32_t fd);                                        // CMD_FLUSH (7)

// CMD_READ data: count u32, exactly 4 bytes; any other length gets no reply.
constexpr uint16_t READ_REQUEST_SIZE = 4;
constexpr size_t READ_COUNT = 0;
// CMD_LSEEK data: offset int32, whence int32 (the board's SEEK_* values).
constexpr uint16_t LSEEK_REQUEST_SIZE = 8;
constexpr size_t LSEEK_OFFSET = 0;
constexpr size_t LSEEK_WHENCE = 4;
// CMD_FTRUNC data: length int32.
constexpr uint16_t FTRUNC_REQUEST_SIZE = 4;
constexpr size_t FTRUNC_LENGTH = 0;
// Write, lseek, fsize and ftrunc answer one int32: a count, a position, a
// size, or 0. Positions and sizes are the low 32 bits of the system's value.
constexpr uint16_t DESCRIPTOR_VALUE_SIZE = 4;
