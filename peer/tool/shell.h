// Where the tool's commands come from: its own command line, a batch file
// (echoed like sftp -b, so the output reads as a transcript), or an
// interactive prompt with line editing and history.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "peer/tool/tool_context.h"

namespace peer_tool {

// Words given on the tool's command line; a lone ";" separates commands.
// Stops at the first failure. Returns the exit status.
int run_words(tool_context& context, const std::vector<std::string>& words);

// A batch: every line is echoed after "remotefs> " before it runs; comment
// lines (#) and blank lines are copied to the output as they are. The batch
// stops at the first failing line, unless that line starts with '-'.
// Returns the exit status: 0, or 1 when a line without '-' failed.
int run_batch(tool_context& context, std::istream& input);

// The readline prompt; returns 0 at end of input or "quit".
int run_interactive(tool_context& context);

} // namespace peer_tool
