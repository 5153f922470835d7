// SPDX-License-Identifier: MIT
// The functions behind the command table (commands.cpp), by room: remote
// queries and changes, transfers, the emulated board, raw bytes, and the
// local side. Each takes the whole command line (words[0] is the name) and
// returns true when it succeeded; a usage error throws usage_error.
#pragma once

#include "peer/tool/command_args.h"
#include "peer/tool/tool_context.h"

namespace peer_tool {

// remote_commands.cpp
bool cmd_ls(tool_context& context, const command_words& words);
bool cmd_cd(tool_context& context, const command_words& words);
bool cmd_pwd(tool_context& context, const command_words& words);
bool cmd_stat(tool_context& context, const command_words& words);
bool cmd_df(tool_context& context, const command_words& words);
bool cmd_exists(tool_context& context, const command_words& words);
bool cmd_size(tool_context& context, const command_words& words);
bool cmd_cat(tool_context& context, const command_words& words);
bool cmd_rm(tool_context& context, const command_words& words);
bool cmd_mv(tool_context& context, const command_words& words);
bool cmd_mkdir(tool_context& context, const command_words& words);
bool cmd_rmdir(tool_context& context, const command_words& words); // says why it cannot be

// transfer_commands.cpp
bool cmd_get(tool_context& context, const command_words& words);
bool cmd_reget(tool_context& context, const command_words& words); // get -a
bool cmd_put(tool_context& context, const command_words& words);
bool cmd_reput(tool_context& context, const command_words& words); // put -a
bool cmd_push(tool_context& context, const command_words& words);  // adb's: put -r
bool cmd_pull(tool_context& context, const command_words& words);  // adb's: get -r

// board_commands.cpp
bool cmd_card(tool_context& context, const command_words& words);
bool cmd_board(tool_context& context, const command_words& words);
bool cmd_log(tool_context& context, const command_words& words);

// byte_commands.cpp
bool cmd_raw(tool_context& context, const command_words& words);
bool cmd_decode(tool_context& context, const command_words& words);

// local_commands.cpp
bool cmd_lcmp(tool_context& context, const command_words& words);
bool cmd_lcd(tool_context& context, const command_words& words);
bool cmd_lls(tool_context& context, const command_words& words);
bool cmd_lpwd(tool_context& context, const command_words& words);
// "!command": the rest of the line, run by /bin/sh in the local directory.
bool run_local_shell(tool_context& context, const std::string& command);

} // namespace peer_tool
