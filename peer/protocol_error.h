// SPDX-License-Identifier: MIT
// The one error the peer library throws: the exchange itself went wrong (no
// acknowledgement, no reply, a malformed or mismatched reply, the channel
// failed), or the caller's interrupt ended the wait for it. A reply with status -1 is not an error:
// the caller decides.
#pragma once

#include <stdexcept>
#include <string>

namespace peer {

enum class fault {
    channel,   // read/write/poll on the channel failed
    no_ack,    // nothing (or not all of "OK") within the time-out
    no_reply,  // "OK" came, but no complete reply frame within the time-out
    malformed, // bytes that are not "OK" plus one well-formed frame
    mismatch,  // a well-formed reply that does not answer the request sent
    // An interrupt came while the client waited, and the wait went on for
    // peer::INTERRUPT_GRACE without its reply.
    interrupted,
};

inline const char* fault_name(fault kind) {
    switch (kind) {
    case fault::channel:
        return "channel failure";
    case fault::no_ack:
        return "no acknowledgement";
    case fault::no_reply:
        return "no reply";
    case fault::malformed:
        return "malformed reply";
    case fault::mismatch:
        return "mismatched reply";
    case fault::interrupted:
        return "interrupted";
    }
    return "protocol fault";
}

class protocol_error : public std::runtime_error {
  public:
    protocol_error(fault kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    fault kind() const { return kind_; }

  private:
    fault kind_;
};

} // namespace peer
