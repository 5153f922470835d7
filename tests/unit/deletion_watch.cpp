// SPDX-License-Identifier: MIT
#include "tests/unit/deletion_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

extern "C" int __real_unlink(const char* path);
extern "C" int __real_unlinkat(int directory, const char* path, int flags);
extern "C" int __real_rmdir(const char* path);

namespace test {
namespace {

struct watch_state {
    bool on = false;
    std::vector<deletion> seen;
    size_t step_at = 0;
    std::function<void()> step;
};
// One record for the whole process, as the wrapped C functions have no object to reach: a second
// watch started during a first replaces what it recorded, and the end of either clears both.
watch_state state;

void note(const char* call, bool relative, const char* path) {
    if (!state.on) {
        return;
    }
    // The size is the number of the deletion about to be noted: with at = 2 the step runs once two
    // are recorded, before the third.
    if (state.step && state.seen.size() == state.step_at) {
        // The step runs unwatched: its own deletions are not the walk's.
        std::function<void()> step = std::move(state.step);
        // A moved-from std::function may still hold something, so it is emptied here to keep the
        // step from running twice.
        state.step = nullptr;
        state.on = false;
        step();
        state.on = true;
    }
    state.seen.push_back({call, relative, path});
}

} // namespace

deletion_watch::deletion_watch(size_t at, std::function<void()> before_deletion) {
    state = watch_state{true, {}, at, std::move(before_deletion)};
}

deletion_watch::~deletion_watch() {
    state = watch_state{};
}

const std::vector<deletion>& deletion_watch::deletions() const {
    return state.seen;
}

} // namespace test

extern "C" int __wrap_unlink(const char* path) {
    test::note("unlink", false, path);
    return __real_unlink(path);
}

extern "C" int __wrap_unlinkat(int directory, const char* path, int flags) {
    test::note("unlinkat", directory != AT_FDCWD, path);
    return __real_unlinkat(directory, path, flags);
}

extern "C" int __wrap_rmdir(const char* path) {
    test::note("rmdir", false, path);
    return __real_rmdir(path);
}
