#include "paths/path_queries.h"

// placeholder until the path room lands: no reply
void handle_path_fsize(int8_t, const uint8_t*, uint16_t) {}
void handle_statfs(int8_t, const uint8_t*, uint16_t) {}
void handle_stat(int8_t, const uint8_t*, uint16_t) {}
void handle_find(int8_t, const uint8_t*, uint16_t) {}
