// SPDX-License-Identifier: MIT
// A pseudo-terminal pair with its line discipline in raw mode, so bytes pass
// unchanged both ways: no echo, no line editing, no CR/LF mapping, no signal
// characters. The emulated channel and the daemon's standard output use one
// each.
#pragma once

#include <string>

#include "sandbox/unique_fd.h"

namespace sandbox {

struct raw_pty {
    unique_fd master;
    // Held open by whoever created the pair for as long as it is in use: with
    // no slave open, the master's reads fail with EIO and early writes are
    // at risk, so the other side may open and close it at any time.
    unique_fd slave;
    std::string slave_path;
};

// Both ends close-on-exec, neither becomes a controlling terminal. Throws
// std::runtime_error naming `purpose` when the pair cannot be made.
raw_pty open_raw_pty(const std::string& purpose);
// The same pair left in the kernel's default, cooked line discipline (echo,
// line editing, CR/LF translation, signal characters), as a board's UART is
// before anyone sets it: to see that the daemon makes its channel raw.
raw_pty open_cooked_pty(const std::string& purpose);

} // namespace sandbox
