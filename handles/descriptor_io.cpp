#include "handles/descriptor_io.h"

// placeholder until the handle room lands: no reply
void handle_read(int32_t, const uint8_t*, uint16_t) {}
void handle_write(int32_t, const uint8_t*, uint16_t) {}
void handle_lseek(int32_t, const uint8_t*, uint16_t) {}
void handle_fsize(int32_t) {}
void handle_ftrunc(int32_t, const uint8_t*, uint16_t) {}
void handle_flush(int32_t) {}
