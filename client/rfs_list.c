/* SPDX-License-Identifier: MIT */
/* Listing: one RFS_CMD_LIST request per entry, and the walk that keeps to the
 * service's idle rule. */
#include "client/rfs_client.h"
#include "client/rfs_internal.h"

/* The service's idle time runs from its own clock reading before our reply
 * to its reading after our next request, so it is never shorter than what
 * this side measures. A walk is taken as ended once this side has seen
 * RFS_LIST_IDLE_MS and this much more (a clock's granularity), and as possibly
 * ended already when a step is only this much short of the limit (the
 * link's latency on the way there). */
#define RFS_CLOCK_MARGIN_MS 5u
#define RFS_LATENCY_MARGIN_MS 100u

/* Milliseconds since the walk's last step; 0 without a clock (both
 * readings are 0 then). */
static uint32_t since_last_step(const struct rfs_client* client) {
    return rfs_now(client) - client->walk_last_step_ms;
}

int rfs_decode_list(struct rfs_client* client, int result, struct rfs_list_entry* entry) {
    result = rfs_settle(client, result);
    struct rfs_list_entry_fields fields;
    const uint8_t* record = rfs_reply_data(client);
    if (result != RFS_OK && result != RFS_FAILED) {
        /* not answered: as it is */
    } else if (rfs_reply_length(client) != RFS_CMD_LIST_REPLY_SIZE ||
               !rfs_unpack_list_entry(record, &fields)) {
        result = RFS_BAD_DATA;
    } else {
        /* A step of the service's one walk moves it; a refused request does
         * not. */
        if (result == RFS_OK) {
            client->walk_open = fields.name_length != 0;
            client->walk_text_hash = client->request_text_hash;
            client->walk_last_step_ms = rfs_now(client);
        }
        if (entry != NULL) {
            rfs_copy(entry->name, record + RFS_LIST_ENTRY_NAME, fields.name_length);
            entry->name[fields.name_length] = '\0';
            entry->name_length = fields.name_length;
            entry->size = fields.size;
            entry->mtime = fields.mtime;
        }
    }
    return rfs_end(client, result);
}

int rfs_list_step(struct rfs_client* client, const char* path, struct rfs_list_entry* entry) {
    return rfs_path_call(client, RFS_CMD_LIST, path, entry);
}

int rfs_list_begin(struct rfs_client* client, struct rfs_list_walk* walk, const char* path) {
    if (walk == NULL || path == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    walk->path = path;
    walk->started = false;
    walk->finished = false;
    if (client == NULL || client->ready != RFS_READY) {
        return RFS_BAD_ARGUMENT;
    }
    /* Serials tell walks apart for RFS_WALK_LOST; 0 is no walk's. */
    if (++client->walk_serials == 0) {
        client->walk_serials = 1;
    }
    walk->serial = client->walk_serials;
    /* (A text too long for a packet is refused by the first step.) */
    /* (A text hash of 0 stands for any text: the walk of a run before a
     * reset.) */
    const uint32_t held = client->walk_text_hash;
    if (!client->walk_open ||
        (held != 0 && held != rfs_text_hash((const uint8_t*)path, RFS_MAX_PACKET_DATA))) {
        return RFS_OK; /* another text starts a new walk by itself */
    }
    if (since_last_step(client) >= (uint32_t)RFS_LIST_IDLE_MS + RFS_CLOCK_MARGIN_MS) {
        return RFS_OK; /* the service has abandoned it */
    }
    /* The same text would continue the unfinished walk: one step of another
     * text ends it on the service's side. */
    const char* other = path[0] == '/' && path[1] == '\0' ? RFS_UFS_ROOT : "/";
    return rfs_list_step(client, other, NULL);
}

int rfs_list_next(struct rfs_client* client, struct rfs_list_walk* walk,
                  struct rfs_list_entry* entry) {
    if (walk == NULL || entry == NULL) {
        return RFS_BAD_ARGUMENT;
    }
    if (walk->finished) {
        entry->name[0] = '\0';
        entry->name_length = 0;
        entry->size = 0;
        entry->mtime = 0;
        return RFS_OK;
    }
    if (walk->started &&
        since_last_step(client) >= (uint32_t)RFS_LIST_IDLE_MS - RFS_LATENCY_MARGIN_MS) {
        return RFS_WALK_EXPIRED;
    }
    /* Another walk or list step came between: the service's cursor is
     * not this walk's any more. */
    if (walk->started && client->walk_owner != walk->serial) {
        return RFS_WALK_LOST;
    }
    const int result = rfs_list_step(client, walk->path, entry);
    walk->started = true;
    if (result == RFS_OK) {
        client->walk_owner = walk->serial;
    }
    if (result == RFS_OK && entry->name_length == 0) {
        walk->finished = true;
    }
    return result;
}
