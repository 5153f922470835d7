#include "paths/path_changes.h"

// placeholder until the path room lands: no reply
void handle_remove(int8_t, const uint8_t*, uint16_t) {}
void handle_move(int8_t, const uint8_t*, uint16_t) {}
void handle_chdir(int8_t, const uint8_t*, uint16_t) {}
void handle_mkdir(int8_t, const uint8_t*, uint16_t) {}
