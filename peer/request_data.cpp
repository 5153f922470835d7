#include "peer/request_data.h"

#include "protocol/protocol.h"

namespace peer {

bytes path_data(const std::string& path) {
    return bytes(path.begin(), path.end());
}

bytes open_data(const std::string& path, uint32_t flags, uint32_t mode) {
    bytes data = path_data(path);
    data.resize(data.size() + OPEN_TRAILER_SIZE);
    const size_t n = data.size();
    data[n - OPEN_FIRST_COMMA_FROM_END] = OPEN_DELIMITER;
    store_le32(&data[n - OPEN_FLAGS_FROM_END], flags);
    data[n - OPEN_SECOND_COMMA_FROM_END] = OPEN_DELIMITER;
    store_le32(&data[n - OPEN_MODE_FROM_END], mode);
    return data;
}

bytes move_data(const std::string& source, const std::string& destination) {
    bytes data = path_data(source);
    data.push_back(0);
    data.insert(data.end(), destination.begin(), destination.end());
    data.push_back(0);
    return data;
}

bytes u32_data(uint32_t value) {
    static_assert(READ_REQUEST_SIZE == FTRUNC_REQUEST_SIZE && READ_COUNT == FTRUNC_LENGTH,
                  "read and ftrunc share the one-value layout");
    bytes data(READ_REQUEST_SIZE);
    store_le32(&data[READ_COUNT], value);
    return data;
}

bytes lseek_data(int32_t offset, int32_t whence) {
    bytes data(LSEEK_REQUEST_SIZE);
    store_le32_signed(&data[LSEEK_OFFSET], offset);
    store_le32_signed(&data[LSEEK_WHENCE], whence);
    return data;
}

} // namespace peer
