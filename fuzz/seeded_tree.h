// SPDX-License-Identifier: MIT
// The tree a fuzzer's inputs run against, inside its throw-away root, and its
// cheap restoration between inputs.
//
// The writable parts are small tmpfs mounts: the ufs root, /data/acdb, /tmp
// and the card at /media/sdcard; everything else in the root is read-only.
// Every directory of the seeded tree is watched with inotify, so only a part
// that an input really changed is emptied and seeded again, without any mount
// operation (those cost a file-system-wide RCU grace period each). The card is
// ejected by moving its mount aside, which the service sees in /proc/mounts
// exactly as a removal.
#pragma once

#include <string>

namespace fuzz {

// Mounts the writable parts and seeds them; the card is inserted. Call inside
// the root while "/" is still writable.
void create_seeded_tree();

// Restores every part that changed since the last call, and inserts the card.
void restore_seeded_tree();

void set_card(bool inserted);
bool card_inserted();

} // namespace fuzz
