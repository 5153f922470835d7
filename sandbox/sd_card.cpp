// SPDX-License-Identifier: MIT
#include "sandbox/sd_card.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "protocol/limits.h"

namespace sandbox {
namespace {

// The card's slot is the daemon's: the directory the SD-card guard looks at.
constexpr const char* CARD_MOUNT_POINT = RFS_SD_MOUNT_DIR;

// The directory the slot is in ("/media"): a card is in when the slot lies
// on another device than it.
std::string slot_parent() {
    const std::string slot = CARD_MOUNT_POINT;
    return slot.substr(0, slot.rfind('/'));
}
// Exit status of the card helpers' children; any other is an errno value.
constexpr int CARD_DONE = 0;

} // namespace

void insert_card(const root_entry& root, const std::string& size) {
    const std::string options = size.empty() ? "mode=0755" : "mode=0755,size=" + size;
    const std::string parent_dir = slot_parent();
    const int saved = root.run_inside([&options, &parent_dir] {
        // Mounts would stack; a second card in the one slot is refused.
        struct stat slot {
        }, parent{};
        if (stat(CARD_MOUNT_POINT, &slot) == 0 && stat(parent_dir.c_str(), &parent) == 0 &&
            slot.st_dev != parent.st_dev) {
            return EBUSY;
        }
        if (mount("sdcard", CARD_MOUNT_POINT, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            return errno;
        }
        return CARD_DONE;
    });
    if (saved != CARD_DONE) {
        throw std::runtime_error(std::string("cannot insert the card at ") + CARD_MOUNT_POINT +
                                 ": " +
                                 (saved == EBUSY ? "a card is already inserted" : strerror(saved)));
    }
}

void eject_card(const root_entry& root) {
    const int saved = root.run_inside([] {
        if (umount2(CARD_MOUNT_POINT, MNT_DETACH) != 0) {
            return errno;
        }
        return CARD_DONE;
    });
    if (saved != CARD_DONE) {
        throw std::runtime_error(std::string("cannot eject the card at ") + CARD_MOUNT_POINT +
                                 ": " +
                                 (saved == EINVAL ? "no card is inserted" : strerror(saved)));
    }
}

} // namespace sandbox
