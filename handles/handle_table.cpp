// SPDX-License-Identifier: MIT
#include "handles/handle_table.h"

#include <cstdio>

namespace {

// Notes open descriptors in a fixed array, lowest free slot first; open registers one and a
// successful close releases it.
handle_table table;

} // namespace

const handle_table& handle_table_state() {
    return table;
}

// Needed before the first register_handle: the static slots start as 0, which reads as a held
// descriptor 0, not as free.
void clear_handle_table() {
    for (int32_t& slot : table.slots) {
        slot = HANDLE_SLOT_FREE;
    }
}

void register_handle(int32_t fd) {
    if (fd < 0) {
        return;
    }
    for (int32_t& slot : table.slots) {
        if (slot == HANDLE_SLOT_FREE) {
            slot = fd;
            return;
        }
    }
    // Only a record: the descriptor stays open and is still handed out.
    printf("opened too much file \n\r");
}

void release_handle(int32_t fd) {
    if (fd < 0) {
        return;
    }
    for (int32_t& slot : table.slots) {
        if (slot == fd) {
            slot = HANDLE_SLOT_FREE;
            return;
        }
    }
}
