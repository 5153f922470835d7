#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""scripts/board-image's cache: a complete image is used as it is, a broken
one (its bytes changed, or a build cut short) is rebuilt, never trusted.

    board_image_cache.py BUILD_DIR

Works on a cache of its own in the build tree, holding a link to the real
cache's root file system tar (the 13-minute layer, only read here), so each
run builds the image layer alone. Exits 0 when every case held.
"""

import os
import shutil
import subprocess
import sys
import tempfile

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOARD_IMAGE = os.path.join(REPOSITORY, "scripts", "board-image")


class Failure(Exception):
    pass


def check(held, what):
    if not held:
        raise Failure(what)
    print(f"ok   {what}", flush=True)


def board_image(cache):
    done = subprocess.run([BOARD_IMAGE, "arm64"], env=dict(os.environ, REMOTEFS_BOARD_CACHE=cache),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Failure(f"scripts/board-image ended with status {done.returncode}: {done.stderr}")
    return done.stdout.strip().splitlines()[-1], done.stderr


def main():
    build_dir = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="image-cache-", dir=build_dir)
    try:
        # The real cache's root file system, linked (or copied) in read-only use.
        real = subprocess.run([BOARD_IMAGE, "--rootfs-only", "arm64"], stdout=subprocess.PIPE,
                              text=True)
        if real.returncode != 0:
            raise Failure("scripts/board-image --rootfs-only arm64 failed")
        tar = real.stdout.strip().splitlines()[-1]
        cache = os.path.join(work, "cache")
        os.makedirs(cache)
        for path in (tar, tar + ".sha256"):
            target = os.path.join(cache, os.path.basename(path))
            try:
                os.link(path, target)
            except OSError:
                shutil.copy(path, target)

        image, log = board_image(cache)
        check("disk image: unpacking" in log and os.path.isfile(os.path.join(image, "root.img")),
              "an empty image layer is built")
        _, log = board_image(cache)
        check("disk image: cached" in log and "unpacking" not in log, "a complete image is used as it is")

        # Bytes of the image changed after it was recorded.
        with open(os.path.join(image, "root.img"), "r+b") as f:
            f.seek(1024 * 1024)
            f.write(b"not the image")
        again, log = board_image(cache)
        check("disk image: unpacking" in log, "an image whose checksum no longer matches is rebuilt")
        check(subprocess.run(["sha256sum", "--status", "-c", "root.img.sha256"], cwd=again).returncode == 0,
              "the rebuilt image matches its checksums")

        # A build cut short: the checksum file never written.
        os.unlink(os.path.join(again, "root.img.sha256"))
        _, log = board_image(cache)
        check("disk image: unpacking" in log, "an image without its recorded checksums is rebuilt")
    except Failure as failure:
        print(f"FAILED board image cache: {failure}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("board image cache: every case held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
