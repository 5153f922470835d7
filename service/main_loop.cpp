// SPDX-License-Identifier: MIT
#include "service/main_loop.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "channel/channel.h"
#include "handles/client_descriptors.h"
#include "paths/storage_roots.h"
#include "service/channel_watch.h"
#include "service/frame.h"
#include "service/service_state.h"

void prepare_service() {
    cap_descriptor_limit();
    reset_service_state();
    prepare_storage_roots();
}

namespace {

void print_loop_error(int line, const char* message) {
    fprintf(stderr, "function: %s, line: %d, ", "main", line);
    fprintf(stderr, "%s", message);
}

} // namespace

pass_result serve_pass(uint8_t (&read_buffer)[RFS_CHANNEL_READ_SIZE]) {
    // select() may change both the set and the limit: rebuild them each pass.
    fd_set readable;
    FD_ZERO(&readable);
    const int channel = channel_fd();
    FD_SET(channel, &readable);
    timeval wait_limit{RFS_WAIT_LIMIT_SECONDS, 0};
    const int ready = select(channel + 1, &readable, nullptr, nullptr, &wait_limit);
    if (ready == -1) {
        print_loop_error(SELECT_ERROR_LINE, " select error \n");
        return PASS_WAIT_FAILED;
    }
    if (ready == 0) {
        print_loop_error(TIME_OUT_LINE, " time out \n");
        return PASS_TIMED_OUT;
    }
    // The count is handed on as it is, as an unsigned 16-bit number: a failed
    // read arrives as 65535 and the assembler judges it.
    const ssize_t got = read(channel, read_buffer, sizeof read_buffer);
    const int read_error = errno;
    const rfs_frame_result result = assemble_frame(read_buffer, static_cast<uint16_t>(got));
    printf("rFsi search ret %d\n\r", static_cast<int>(result));
    note_channel_read(got, read_error);
    return PASS_READ;
}

namespace {

// Opening the channel and the start-up preparation, at start and after the
// channel was lost. False when the five attempts failed.
bool start_serving() {
    set_channel_fd(open_channel(RFS_CHANNEL_PATH));
    if (channel_fd() < 0) {
        return false;
    }
    prepare_service();
    return true;
}

} // namespace

int run_service() {
    static uint8_t read_buffer[RFS_CHANNEL_READ_SIZE]; // zeroed once, before the first attempt
    reset_channel_watch();
    if (!start_serving()) {
        return -1;
    }
    for (;;) {
        if (serve_pass(read_buffer) == PASS_WAIT_FAILED) {
            exit(-1);
        }
        switch (channel_health_now()) {
        case CHANNEL_LIVE:
            break;
        case CHANNEL_QUIET:
            pause_quiet_channel();
            break;
        case CHANNEL_LOST:
            // No pause the first time; a channel that was opened again and
            // still brings nothing waits longer before each further open.
            pause_quiet_channel();
            // The peer that held the client's descriptors and walk has gone
            // and will never close them; the one that comes back starts afresh.
            printf("channel lost, opening it again\n\r");
            release_client_state();
            close_channel();
            if (!start_serving()) {
                return -1;
            }
            note_channel_reopened();
            break;
        }
    }
}
