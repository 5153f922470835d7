// SPDX-License-Identifier: MIT
// Where the tool's commands come from: its own command line, a batch file
// (echoed like sftp -b, so the output reads as a transcript), or an
// interactive prompt with line editing, history and completion. Ctrl-C ends
// the command under way, never the session (see interrupt.h).
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "peer/tool/tool_context.h"

namespace peer_tool {

// Words given on the tool's command line; a lone ";" separates commands.
// Stops at the first failure. Returns the exit status: that of the failed
// command (1, or 2 for a usage error), or 130 after Ctrl-C.
int run_words(tool_context& context, const std::vector<std::string>& words);

// A batch: every line is echoed after "remotefs> " before it runs; comment
// lines (#) and blank lines are copied to the output as they are. The batch
// stops at the first failing line, unless that line starts with '-', and at
// Ctrl-C. Returns the exit status as run_words does.
int run_batch(tool_context& context, std::istream& input);

// The readline prompt; returns 0 at end of input or "quit". Ctrl-C clears
// the line at the prompt and ends only the command under way.
int run_interactive(tool_context& context);

} // namespace peer_tool
