// SPDX-License-Identifier: MIT
#include "peer/request_data.h"

#include "protocol/protocol.h"

namespace peer {

bytes path_data(const std::string& path) {
    return bytes(path.begin(), path.end());
}

bytes open_data(const std::string& path, uint32_t flags, uint32_t mode) {
    bytes data = path_data(path);
    data.resize(open_request_size(path.size()));
    put_open_trailer(data.data(), path.size(), flags, mode);
    return data;
}

bytes move_data(const std::string& source, const std::string& destination) {
    bytes data = path_data(source);
    data.push_back(MOVE_SEPARATOR);
    data.insert(data.end(), destination.begin(), destination.end());
    data.push_back(MOVE_SEPARATOR);
    return data;
}

bytes u32_data(uint32_t value) {
    bytes data(READ_REQUEST_SIZE);
    put_u32_request(data.data(), value);
    return data;
}

bytes lseek_data(int32_t offset, int32_t whence) {
    bytes data(LSEEK_REQUEST_SIZE);
    put_lseek_request(data.data(), offset, whence);
    return data;
}

} // namespace peer
