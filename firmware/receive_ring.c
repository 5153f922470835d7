/* SPDX-License-Identifier: MIT */
#include "firmware/receive_ring.h"

/* More than one whole reply frame and its "OK": the client reads a reply
 * only after sending its request, so the ring holds at most one exchange's
 * bytes, and a stale reply of an earlier one. A power of two, so the
 * running counts index it across their wrap. */
#define RING_SIZE 2048u

/* The handler writes ring_head and reads ring_tail, the transport the other
 * way round; each is one aligned word, so a load sees it whole. ring_dropped
 * counts bytes that found the ring full (a debugger's figure). */
static volatile uint8_t ring[RING_SIZE];
static volatile uint32_t ring_head; /* bytes ever put in */
static volatile uint32_t ring_tail; /* bytes ever taken */
static volatile uint32_t ring_dropped;

void receive_ring_put(uint8_t byte) {
    const uint32_t head = ring_head;
    if (head - ring_tail < RING_SIZE) {
        ring[head % RING_SIZE] = byte;
        ring_head = head + 1u;
    } else {
        ring_dropped = ring_dropped + 1u;
    }
}

bool receive_ring_empty(void) {
    return ring_head == ring_tail;
}

size_t receive_ring_take(uint8_t* buffer, size_t room) {
    const uint32_t head = ring_head;
    uint32_t tail = ring_tail;
    size_t got = 0;
    while (got < room && tail != head) {
        buffer[got++] = ring[tail % RING_SIZE];
        ++tail;
    }
    ring_tail = tail;
    return got;
}
