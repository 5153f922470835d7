/* SPDX-License-Identifier: MIT */
/* The board brought up (clock, UART0), the client started on it, and the
 * image's run. */
#include "client/rfs_client.h"
#include "firmware/clock.h"
#include "firmware/firmware.h"
#include "firmware/report.h"
#include "firmware/startup.h"
#include "firmware/uart.h"

int main(void);

int main(void) {
    /* The context and its frame buffer live as long as the link: a static. */
    static struct rfs_client client;
    clock_start();
    uart_start();
    const struct rfs_transport transport = {NULL, uart_write, uart_read, uart_now_ms,
                                            0,    NULL,       NULL};
    rfs_init(&client, &transport);
    const uint32_t status = firmware_run(&client);
    struct line line;
    line_begin(&line);
    line_add(&line, "stack: ");
    line_add_unsigned(&line, startup_stack_used());
    line_add(&line, " bytes at the deepest");
    line_print(&line);
    return (int)status;
}
