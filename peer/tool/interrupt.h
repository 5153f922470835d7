// SPDX-License-Identifier: MIT
// Ctrl-C belongs to the tool, not to the session: SIGINT never ends the
// process. It clears the prompt's line, ends the transfer or listing under
// way (which then says how far it got) and stops a batch, while the daemon,
// its root and everything on it stay. (The keeper has a process group of
// its own, so the terminal's SIGINT reaches only the tool.)
#pragma once

#include <string>

namespace peer_tool {

// Installs the SIGINT handler (without SA_RESTART, so a blocking read
// returns EINTR).
void catch_interrupts();
// True once Ctrl-C was pressed since the last clear_interrupt().
bool interrupt_pending();
// How many times Ctrl-C was pressed since the start: a wait during which it
// grows ends (peer::client::set_interrupt_count).
unsigned interrupt_count();
void clear_interrupt();
// Readable while an interrupt is pending: for poll() next to standard input.
int interrupt_fd();

// SIGTERM and SIGHUP end the tool by that signal, as before, but first
// remove the partial copy a get is writing, so that no
// ".NAME.remotefs-partial-*" stays behind.
void catch_termination();
// The partial copy to remove on SIGTERM or SIGHUP; "" for none.
void set_partial_copy(const std::string& path);

// Exit status of a batch or a command line stopped by Ctrl-C (128 + SIGINT).
constexpr int INTERRUPTED_STATUS = 130;

} // namespace peer_tool
