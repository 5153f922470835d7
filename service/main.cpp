// SPDX-License-Identifier: MIT
// morvash-remotefs: serves this board's file systems to the peer processor
// over /dev/smd8. Takes no arguments and reads no configuration.
#include "service/main_loop.h"

int main() {
    return run_service();
}
