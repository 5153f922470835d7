#include "handles/handle_table.h"

// placeholder until the handle room lands
handle_table_t handle_table;
void clear_handle_table() {}
void register_handle(int32_t) {}
void release_handle(int32_t) {}
