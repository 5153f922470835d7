#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# What remotefs-peer and its serve hold in memory over a long session
# (docs/remotefs-peer.md, "Memory"): the tool's peak RSS over a put and a get
# of one file in one batch, and serve's RSS before and after a client that
# writes into the daemon's log through the protocol (find requests of
# 128-byte paths, each logged as not found) for a while.
#
#   tool_memory.py TOOL MIB SECONDS
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for process %d" % (field, pid))


def tool_peak(tool, mib, folder):
    source = os.path.join(folder, "source.bin")
    with open(source, "wb") as out:
        for _ in range(mib):
            out.write(os.urandom(1 << 20))
    batch = "put %s /cache/ufs/big\nget /cache/ufs/big %s\n" % (
        source, os.path.join(folder, "back.bin"))
    run = subprocess.Popen([tool, "-b", "-"], stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    run.stdin.write(batch.encode())
    run.stdin.close()
    peak = 0
    # VmHWM only grows: its last reading before the end is the peak.
    while run.poll() is None:
        try:
            peak = max(peak, status_kb(run.pid, "VmHWM"))
        except (OSError, RuntimeError):
            pass
        time.sleep(0.05)
    if run.returncode != 0:
        sys.exit("tool_memory: the put and get failed: " + run.stderr.read().decode())
    return peak


def frame(packet):
    return bytes([0xF5, len(packet) >> 8, len(packet) & 0xFF, 0xF5]) + packet + \
        bytes([sum(packet) & 0xFF, 0xF6])


def serve_growth(tool, seconds, folder):
    path = os.path.join(folder, "channel.sock")
    serve = subprocess.Popen([tool, "serve", "--socket", path, "--quiet"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if serve.poll() is not None or time.monotonic() > deadline:
            sys.exit("tool_memory: serve did not offer its socket")
        time.sleep(0.05)
    channel = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    channel.connect(path)
    before = status_kb(serve.pid, "VmRSS")
    # find, path command 17, tag 5: "OK" and a 14-byte reply come back.
    name = ("/cache/ufs/" + "x" * 117).encode()
    request = frame(bytes([1, 0x10, 17, 0]) + struct.pack("<i", 5) + name + b"\0")
    requests = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        channel.sendall(request)
        answer = b""
        while len(answer) < 16:
            chunk = channel.recv(4096)
            if not chunk:
                sys.exit("tool_memory: serve hung up")
            answer += chunk
        requests += 1
    time.sleep(1)  # the log of the last ones reaches serve
    after = status_kb(serve.pid, "VmRSS")
    channel.close()
    serve.stdin.close()
    if serve.wait(timeout=30) != 0:
        sys.exit("tool_memory: serve ended with status %d" % serve.returncode)
    return requests, before, after


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: tool_memory.py TOOL MIB SECONDS")
    tool, mib, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    with tempfile.TemporaryDirectory(prefix="tool-memory-") as folder:
        peak = tool_peak(tool, mib, folder)
        print("remotefs-peer, put and get of %d MiB in one batch: peak RSS %d kB" % (mib, peak))
        requests, before, after = serve_growth(tool, seconds, folder)
        print("serve, %d logged requests in %g s: RSS %d kB before, %d kB after" %
              (requests, seconds, before, after))


if __name__ == "__main__":
    main()
