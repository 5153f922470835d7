#include "handles/open_close.h"

// placeholder until the handle room lands: no reply
void handle_open(int8_t, const uint8_t*, uint16_t) {}
void handle_close(int32_t) {}
