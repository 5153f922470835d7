// SPDX-License-Identifier: MIT
#include "service/service_state.h"

#include "handles/client_descriptors.h"
#include "handles/handle_table.h"
#include "paths/listing.h"
#include "service/frame.h"

void reset_service_state() {
    reset_frame_assembler();
    clear_handle_table();
    clear_client_descriptors();
    reset_list_cursor();
}

void release_client_state() {
    // Must come before the reset, which forgets the descriptors without closing them.
    close_client_descriptors();
    reset_service_state();
}
