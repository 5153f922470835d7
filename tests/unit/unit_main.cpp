// SPDX-License-Identifier: MIT
// Unit tests call the daemon's handlers in this very process, so the process
// moves into a throw-away root before the first test runs.
#include <gtest/gtest.h>

#include <cstdio>

#include "sandbox/throwaway_root.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const std::string error = sandbox::enter_throwaway_root();
    if (!error.empty()) {
        fprintf(stderr, "unit tests cannot run: %s\n", error.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
