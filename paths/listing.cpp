#include "paths/listing.h"

// placeholder until the path room lands: no reply
void handle_list(int8_t, const uint8_t*, uint16_t) {}
