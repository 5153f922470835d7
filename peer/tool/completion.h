// SPDX-License-Identifier: MIT
// Tab completion at the prompt: command names, remote paths through listing
// walks of the service (cached until the next command runs, which may change
// the tree), host paths only where a command takes a local one; each name
// written so that the tool's words read it back as that name.
#pragma once

#include "peer/tool/tool_context.h"

namespace peer_tool {

// Hooks completion into readline for this context.
void enable_completion(tool_context& context);
// Drops the cached listings.
void forget_completions();

} // namespace peer_tool
