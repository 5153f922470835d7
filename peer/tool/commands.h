// SPDX-License-Identifier: MIT
// The tool's commands, one table row each: name, usage, one line of help,
// what its operands name (for completion) and the function that runs it.
// Each failure prints one line to standard error naming the operation, the
// path and why.
#pragma once

#include <string>
#include <vector>

#include "peer/tool/tool_context.h"

namespace peer_tool {

// A command's exit status: as the tool's own.
enum command_status : int { COMMAND_OK = 0, COMMAND_FAILED = 1, COMMAND_USAGE = 2 };

// Runs one command (words[0] is its name). Protocol faults are reported here
// too, as a failure of the command; a usage error prints "usage: ..." and
// gives COMMAND_USAGE.
int run_command(tool_context& context, const std::vector<std::string>& words);

// The command list, for --help and the help command.
std::string command_help();

// For completion: the command names, and what the operand at `index` (0 =
// the first after the name) of a command names.
enum class operand_kind { none, remote, local };
std::vector<std::string> command_names();
operand_kind operand_kind_of(const std::string& command, size_t index);

} // namespace peer_tool
