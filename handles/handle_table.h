// The handle table: a record of the descriptors held for the client. It does
// not own or limit them: a descriptor that finds no free slot still works.
#pragma once

#include <cstdint>

constexpr int HANDLE_SLOTS = 20;

struct handle_table_t {
    int32_t slots[HANDLE_SLOTS]; // -1 when free
};
extern handle_table_t handle_table;

void clear_handle_table();
void register_handle(int32_t fd);
void release_handle(int32_t fd);
