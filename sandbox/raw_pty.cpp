// SPDX-License-Identifier: MIT
#include "sandbox/raw_pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sandbox {

namespace {

// Makes both public kinds of pair: the two wrappers differ only in the raw flag, which decides
// whether the slave's line discipline is changed after opening. A step that fails throws, and the
// unique_fd members then close what was already open.
raw_pty open_pty(const std::string& purpose, bool raw) {
    auto fail = [&](const char* what) {
        return std::runtime_error("cannot make the pseudo-terminal for " + purpose + ": " + what +
                                  ": " + strerror(errno));
    };
    raw_pty pty;
    pty.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master) {
        throw fail("posix_openpt");
    }
    // The slave cannot be opened while its master is locked, so this precedes the open below.
    if (grantpt(pty.master.get()) != 0 || unlockpt(pty.master.get()) != 0) {
        throw fail("unlockpt");
    }
    char name[128];
    if (ptsname_r(pty.master.get(), name, sizeof name) != 0) {
        throw fail("ptsname");
    }
    pty.slave_path = name;
    pty.slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave) {
        throw fail("open slave");
    }
    if (!raw) {
        return pty;
    }
    termios mode{};
    if (tcgetattr(pty.slave.get(), &mode) != 0) {
        throw fail("tcgetattr");
    }
    // Changes only the copy in mode; the terminal itself turns raw with tcsetattr.
    cfmakeraw(&mode);
    if (tcsetattr(pty.slave.get(), TCSANOW, &mode) != 0) {
        throw fail("tcsetattr");
    }
    return pty;
}

} // namespace

raw_pty open_raw_pty(const std::string& purpose) {
    return open_pty(purpose, true);
}

raw_pty open_cooked_pty(const std::string& purpose) {
    return open_pty(purpose, false);
}

} // namespace sandbox
