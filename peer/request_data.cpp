// SPDX-License-Identifier: MIT
#include "peer/request_data.h"

#include "protocol/protocol.h"

namespace peer {

// Builds request data as byte vectors from typed arguments. open_data and move_data start from
// path_data and append to it, while the fixed-size requests allocate their full length first and
// let the protocol helpers fill it in.
bytes path_data(const std::string& path) {
    return bytes(path.begin(), path.end());
}

bytes open_data(const std::string& path, uint32_t flags, uint32_t mode) {
    bytes data = path_data(path);
    // Grow before writing: the trailer goes through a raw pointer, and resize keeps the path at
    // the front.
    data.resize(rfs_open_request_size(path.size()));
    rfs_put_open_trailer(data.data(), path.size(), flags, mode);
    return data;
}

bytes move_data(const std::string& source, const std::string& destination) {
    bytes data = path_data(source);
    data.push_back(RFS_MOVE_SEPARATOR);
    data.insert(data.end(), destination.begin(), destination.end());
    data.push_back(RFS_MOVE_SEPARATOR);
    return data;
}

bytes u32_data(uint32_t value) {
    bytes data(RFS_READ_REQUEST_SIZE);
    rfs_put_u32_request(data.data(), value);
    return data;
}

bytes lseek_data(int32_t offset, int32_t whence) {
    bytes data(RFS_LSEEK_REQUEST_SIZE);
    rfs_put_lseek_request(data.data(), offset, whence);
    return data;
}

} // namespace peer
