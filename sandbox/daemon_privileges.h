// SPDX-License-Identifier: MIT
// What the daemon may still do once its root is built: root inside its own
// user namespace, holding only the capabilities that let it open, write and
// remove what lies in its root whoever owns it, and nothing it could gain
// by exec.
#pragma once

#include <string>

namespace sandbox {

// In the daemon's process just before exec: drops every capability but
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the bounding, permitted,
// effective, inheritable and ambient sets (so no mount, no change of owner
// or set-id bit, no new user or namespace), and sets no_new_privs. The two
// kept count only in the daemon's own user namespace. "" or one line.
std::string drop_daemon_privileges();

} // namespace sandbox
