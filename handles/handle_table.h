// SPDX-License-Identifier: MIT
// The handle table: a record of the descriptors held for the client. It does
// not own or limit them: a descriptor that finds no free slot still works.
#pragma once

#include <cstdint>

#include "protocol/limits.h"

constexpr int32_t HANDLE_SLOT_FREE = -1;

struct handle_table_t {
    int32_t slots[RFS_HANDLE_SLOTS]; // HANDLE_SLOT_FREE, or a descriptor of 0 or more
};
// The one table, owned by handle_table.cpp.
const handle_table_t& handle_table_state();

// Frees all slots; start-up calls it once.
void clear_handle_table();
// Puts a descriptor open just obtained into the first free slot, or prints
// "opened too much file \n\r" when none is free. Negative descriptors are ignored.
void register_handle(int32_t fd);
// Frees the first slot holding the descriptor, if any. Negative ones are ignored.
void release_handle(int32_t fd);
