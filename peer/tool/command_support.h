// SPDX-License-Identifier: MIT
// What the commands share: one-line failures with the reason a request
// failed, remote paths made absolute (and checked against the service's
// limit), and remote globs expanded through listing walks.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "peer/tool/command_args.h"
#include "peer/tool/tool_context.h"

namespace peer_tool {

// A failure whose line is complete; run_command prints it and the command
// fails (status 1).
class command_failure : public std::runtime_error {
  public:
    explicit command_failure(const std::string& line) : std::runtime_error(line) {}
};

// Prints "operation subject: reason" on standard error; returns false.
bool fail(const std::string& operation, const std::string& subject, const std::string& reason);
[[noreturn]] void fail_now(const std::string& operation, const std::string& subject,
                           const std::string& reason);

// "not found (status -1)": why the last request (of command cmd) failed.
std::string request_reason(tool_context& context, uint8_t cmd, int8_t status);
bool fail_request(tool_context& context, const std::string& operation, const std::string& subject,
                  uint8_t cmd, int8_t status);

// An argument as the absolute path the service gets; throws command_failure
// when it is longer than the service takes.
std::string absolute_remote(tool_context& context, const std::string& operation,
                            const std::string& arg);
std::string join_remote(const std::string& dir, const std::string& name);

// Each argument made absolute; one with *, ? or [...] that names no remote
// path as it is written is replaced by the remote paths it matches
// (sorted), found through listing walks. A pattern that matches nothing
// throws command_failure.
std::vector<std::string> remote_operands(tool_context& context, const std::string& operation,
                                         const command_words& args);

bool local_is_directory(const std::string& path);
std::string joined(const command_words& words, size_t from);

} // namespace peer_tool
