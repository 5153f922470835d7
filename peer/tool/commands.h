// The tool's commands, one table row each: name, usage, one line of help
// and the function that runs it. Each failure prints one line to standard
// error naming the operation, the path and the reply status.
#pragma once

#include <string>
#include <vector>

#include "peer/tool/tool_context.h"

namespace peer_tool {

// Runs one command (words[0] is its name); true when it succeeded.
// Protocol faults are reported here too, as a failure of the command.
bool run_command(tool_context& context, const std::vector<std::string>& words);

// The command list, for --help and the help command.
std::string command_help();

} // namespace peer_tool
