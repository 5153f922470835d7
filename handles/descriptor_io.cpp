// SPDX-License-Identifier: MIT
#include "handles/descriptor_io.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "channel/reply.h"
#include "handles/client_descriptors.h"
#include "protocol/records.h"
#include "protocol/requests.h"

namespace {

void send_value(int32_t fd, int8_t status, uint8_t cmd, int32_t value) {
    uint8_t data[RFS_VALUE_REPLY_SIZE];
    rfs_store_le32_signed(data, value);
    send_descriptor_reply(fd, status, cmd, data, sizeof data);
}

// Positions and sizes travel as 32 bits: the low half of the system's value.
int32_t low_32_bits(off_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

} // namespace

void handle_read(const request_view& request) {
    const int32_t fd = request.descriptor;
    request_fields fields(request);
    fields.require_length(RFS_READ_REQUEST_SIZE);
    uint32_t count = fields.le32(RFS_READ_COUNT);
    if (fields.failed()) {
        printf("read req packet invalid"); // no line ending, and no reply
        return;
    }
    if (count > RFS_MAX_PACKET_DATA) { // unsigned: FF FF FF FF is a large count, not -1
        count = RFS_MAX_PACKET_DATA;
    }
    uint8_t buffer[RFS_MAX_PACKET_DATA];
    const ssize_t got = is_client_descriptor(fd) ? read(fd, buffer, count) : -1;
    if (got < 0) {
        printf("err read\n\r");
        send_descriptor_reply(fd, RFS_STATUS_FAILED, RFS_CMD_READ, nullptr, 0);
        return;
    }
    send_descriptor_reply(fd, RFS_STATUS_OK, RFS_CMD_READ, buffer, static_cast<uint16_t>(got));
}

void handle_write(const request_view& request) {
    const int32_t fd = request.descriptor;
    if (request.length > RFS_MAX_PACKET_DATA) {
        return; // the assembler delivers no such packet
    }
    // One write(), also of 0 bytes; a short write is not repeated.
    const ssize_t written = is_client_descriptor(fd) ? write(fd, request.data, request.length) : -1;
    // Writing nothing counts as a failure: the peer relies on it.
    const int8_t status = written <= 0 ? RFS_STATUS_FAILED : RFS_STATUS_OK;
    send_value(fd, status, RFS_CMD_WRITE, static_cast<int32_t>(written));
}

void handle_lseek(const request_view& request) {
    const int32_t fd = request.descriptor;
    request_fields fields(request);
    const off_t offset = fields.le32_signed(RFS_LSEEK_OFFSET); // sign-extended
    const int whence = fields.le32_signed(RFS_LSEEK_WHENCE);
    if (request.length != RFS_LSEEK_REQUEST_SIZE) {
        printf("err req lseek packet"); // no line ending; longer data is still served
    }
    // Without both fields there is nothing to seek by: the bytes behind a short
    // request's data are the frame's checksum and leftovers, not a whence.
    if (fields.failed() || !is_client_descriptor(fd)) {
        send_value(fd, RFS_STATUS_FAILED, RFS_CMD_LSEEK, 0);
        return;
    }
    // A position that does not fit 31 bits cannot be told to the peer: the
    // seek fails, and the descriptor goes back to where it was, so the next
    // read or write lands where the peer last heard the position was. From
    // SEEK_SET an int32 offset never gets there, and nothing is asked first.
    const off_t before = whence == SEEK_SET ? 0 : lseek(fd, 0, SEEK_CUR);
    const off_t position = lseek(fd, offset, whence);
    if (position < 0 || position > INT32_MAX) {
        if (position > INT32_MAX) {
            lseek(fd, before, SEEK_SET);
        }
        send_value(fd, RFS_STATUS_FAILED, RFS_CMD_LSEEK, 0);
        return;
    }
    send_value(fd, RFS_STATUS_OK, RFS_CMD_LSEEK, static_cast<int32_t>(position));
}

void handle_fsize(const request_view& request) {
    const int32_t fd = request.descriptor;
    if (!is_client_descriptor(fd)) {
        send_value(fd, RFS_STATUS_FAILED, RFS_CMD_FSIZE, 0);
        return;
    }
    const off_t position = lseek(fd, 0, SEEK_CUR);
    const off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, position, SEEK_SET); // back in full width, beyond 4 GiB too
    if (end < 0) {
        send_value(fd, RFS_STATUS_FAILED, RFS_CMD_FSIZE, 0); // no size could be read
        return;
    }
    // A size that does not fit 31 bits is no failure: it reads as 0.
    const int32_t size = low_32_bits(end);
    send_value(fd, RFS_STATUS_OK, RFS_CMD_FSIZE, size < 0 ? 0 : size);
}

void handle_ftrunc(const request_view& request) {
    const int32_t fd = request.descriptor;
    request_fields fields(request);
    const off_t new_length = fields.le32_signed(RFS_FTRUNC_LENGTH); // sign-extended
    if (request.length != RFS_FTRUNC_REQUEST_SIZE) {
        printf("err req ftrunc packet"); // no line ending, like its lseek sibling
    }
    if (fields.failed() || !is_client_descriptor(fd)) {
        send_value(fd, RFS_STATUS_FAILED, RFS_CMD_FTRUNC, 0);
        return;
    }
    const int8_t status = ftruncate(fd, new_length) == 0 ? RFS_STATUS_OK : RFS_STATUS_FAILED;
    send_value(fd, status, RFS_CMD_FTRUNC, 0);
}

void handle_flush(const request_view& request) {
    const int32_t fd = request.descriptor;
    const int8_t status =
        is_client_descriptor(fd) && fsync(fd) >= 0 ? RFS_STATUS_OK : RFS_STATUS_FAILED;
    send_descriptor_reply(fd, status, RFS_CMD_FLUSH, nullptr, 0);
}
