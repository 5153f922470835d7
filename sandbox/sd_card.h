// SPDX-License-Identifier: MIT
// The emulated SD card: a tmpfs mounted at /media/sdcard inside the daemon's
// mount namespace, which the daemon's guard sees in its /proc/mounts exactly
// as it would see a real card.
#pragma once

#include <string>

#include "sandbox/root_entry.h"

namespace sandbox {

// size like "16m"; "" = tmpfs default. Throws std::runtime_error with one
// line, also when a card is already inserted.
void insert_card(const root_entry& root, const std::string& size);
// Throws std::runtime_error with one line, also when no card is inserted.
void eject_card(const root_entry& root);

} // namespace sandbox
