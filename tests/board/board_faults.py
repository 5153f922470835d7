#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""scripts/board and scripts/board-image when something is wrong: each case
must end with one line naming its stage and the log to read, a non-zero
status, and no QEMU of its own left running.

    board_faults.py BUILD_DIR

Cases: QEMU missing, no image where one is given, a cache on a full disk, a
guest that never reaches multi-user, a firmware that never speaks. Exits 0
when every case held, 1 with what failed otherwise.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOARD = os.path.join(REPOSITORY, "scripts", "board")
BOARD_IMAGE = os.path.join(REPOSITORY, "scripts", "board-image")
FAILURE_LINE = re.compile(r"stage '([a-z -]+)'[^\n]* failed: .* \(log: (/[^)]+)\)$")

# A Cortex-M3 image that starts and never touches its UART.
SILENT_FIRMWARE = """
void reset(void) { for (;;) { } }
__attribute__((section(".vectors"), used)) static void (*const vectors[2])(void) = {
    (void (*)(void))0x20010000u, reset };
"""


def qemu_processes_under(folder):
    """Process ids whose command line names FOLDER: a QEMU left behind."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if words and "qemu-system" in words[0] and any(folder in w for w in words):
            found.append(pid)
    return found


def run_case(name, command, env_changes, expected_stage, run_folder):
    env = dict(os.environ, **env_changes)
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=1200)
    lines = [line for line in done.stderr.splitlines() if "failed" in line]
    problems = []
    if done.returncode == 0:
        problems.append("status 0")
    if len(lines) != 1:
        problems.append(f"{len(lines)} failure lines, not one: {lines}")
    else:
        match = FAILURE_LINE.search(lines[0])
        if not match:
            problems.append(f"the line names no stage and log: {lines[0]}")
        elif match.group(1) not in expected_stage:
            problems.append(f"stage '{match.group(1)}', not one of {expected_stage}")
        elif not os.path.exists(match.group(2)):
            problems.append(f"the named log {match.group(2)} does not exist")
    left = qemu_processes_under(run_folder)
    if left:
        problems.append(f"QEMU left running: {left}")
    if problems:
        print(f"FAILED {name}: {'; '.join(problems)}\n--- its standard error:\n{done.stderr}")
        return False
    print(f"ok   {name}: status {done.returncode}, {lines[0].strip()}")
    return True


def main():
    build_dir = os.path.abspath(sys.argv[1])
    runs = os.path.join(REPOSITORY, "build", "board")
    work = tempfile.mkdtemp(prefix="faults-", dir=os.path.join(build_dir))
    try:
        # A PATH holding every tool but QEMU's.
        no_qemu = os.path.join(work, "bin")
        os.makedirs(no_qemu)
        for tool in os.listdir("/usr/bin"):
            if not tool.startswith("qemu-"):
                os.symlink(os.path.join("/usr/bin", tool), os.path.join(no_qemu, tool))
        empty_image = os.path.join(work, "no-image")
        os.makedirs(empty_image)
        silent_c = os.path.join(work, "silent.c")
        silent_elf = os.path.join(work, "silent.elf")
        with open(silent_c, "w") as f:
            f.write(SILENT_FIRMWARE)
        subprocess.run(["arm-none-eabi-gcc", "-mcpu=cortex-m3", "-mthumb", "-nostdlib", "-Os",
                        "-Wl,--section-start=.vectors=0", "-Wl,-Ttext=0x100", "-Wl,-e,reset", "-o", silent_elf,
                        silent_c], check=True)
        image = subprocess.run([BOARD_IMAGE, "arm64"], stdout=subprocess.PIPE, text=True)
        if image.returncode != 0:
            print("FAILED: scripts/board-image made no image for the cases that boot")
            return 1
        image_dir = image.stdout.strip().splitlines()[-1]

        cases = [
            ("QEMU missing", [BOARD, "--build", build_dir, "--no-setup", "session"],
             {"PATH": no_qemu}, ["qemu"]),
            ("no image where one is given", [BOARD, "--build", build_dir, "--no-setup", "session"],
             {"REMOTEFS_BOARD_IMAGE": empty_image}, ["image"]),
            # A cache on a 1 MiB tmpfs, in a mount namespace of the case's own.
            ("the cache on a full disk",
             ["unshare", "--mount", "--propagation", "private", "sh", "-c",
              f"mount -t tmpfs -o size=1m board-cache {work}/cache && exec {BOARD_IMAGE} arm64"],
             {"REMOTEFS_BOARD_CACHE": f"{work}/cache"}, ["space"]),
            ("a guest that never reaches multi-user",
             [BOARD, "--build", build_dir, "--no-setup", "session"],
             {"REMOTEFS_BOARD_IMAGE": image_dir, "REMOTEFS_BOARD_BOOT_LIMIT": "3"},
             ["before-kernel", "kernel", "systemd"]),
            ("a firmware that never speaks",
             [BOARD, "--build", build_dir, "--no-setup", "--firmware", silent_elf, "session"],
             {"REMOTEFS_BOARD_IMAGE": image_dir, "REMOTEFS_BOARD_FIRMWARE_LIMIT": "20"},
             ["firmware"]),
        ]
        os.makedirs(f"{work}/cache")
        held = all([run_case(name, command, env, stages, runs) for name, command, env, stages in cases])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("board faults: every case held" if held else "board faults: a case failed")
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())
