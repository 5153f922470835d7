#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""remotefs-peer serve --peer-restarts, driven from outside.

A client opens a file, leaves half a frame behind and goes (closes the link,
or disconnects from the socket), as a peer processor that restarts does. serve
must restart the peer: the daemon finds its channel lost, closes the gone
client's descriptor, opens the fresh channel, and the next client is served
byte for byte by the same daemon (the half frame dropped, its first open
handed the number the first client's open got).

    serve_restart.py TOOL link|socket

Exits 0 when every check held; prints what failed otherwise.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_client import (CLOSE, DESCRIPTOR_REPLY, DESCRIPTOR_REQUEST, OK, O_RDONLY,  # noqa: E402
                          O_WRONLY_CREAT_TRUNC, Failure, Link, Serve, Socket, check, exchange,
                          frame, hexbytes, opened_descriptor, open_request, packet)
import serve_client  # noqa: E402

REOPEN_LIMIT = 30.0  # the daemon takes about 3 s to find its channel lost


def restart(tool, mode):
    folder = tempfile.mkdtemp(prefix="serve-restart-")
    path = os.path.join(folder, "board")
    serve = Serve(tool, mode, path, "--peer-restarts")
    try:
        serve.wait_for_path()
        first = Link(path) if mode == "link" else Socket(path)
        held = opened_descriptor(
            first, open_request(1, b"/cache/ufs/held.bin", O_WRONLY_CREAT_TRUNC, 0o600), 1)
        first.write(hexbytes("F5 00 09 F5 01"))  # a frame the peer never finished
        first.close()

        serve_client.LIMIT, limit = REOPEN_LIMIT, serve_client.LIMIT
        serve.wait_for(lambda: any("the daemon opened the fresh channel" in line
                                   for line in serve.trace()), "the daemon's reopening")
        # The daemon's log reaches serve on a path of its own.
        serve.wait_for(lambda: serve.log_lines("channel lost, opening it again"),
                       "the lost channel in the daemon's log")
        serve_client.LIMIT = limit

        second = Link(path) if mode == "link" else Socket(path)
        # docs/protocol.md, find-missing: nothing of the half frame before it.
        exchange(second, hexbytes("F5 00 09 F5 01 10 11 00 03 00 00 00 78 9D F6"),
                 hexbytes("4F 4B F5 00 08 F5 01 11 11 FF 03 00 00 00 25 F6"))
        # The daemon logs the end of the read after its reply.
        def reads_since_lost():
            trace = serve.trace()
            lost = max(i for i, line in enumerate(trace)
                       if "channel lost, opening it again" in line)
            return [line for line in trace[lost:] if " log rFsi search ret " in line]
        serve.wait_for(reads_since_lost, "the daemon's line for the find")
        reads = reads_since_lost()
        check(reads[0].endswith("rFsi search ret 0"),
              "the first read on the fresh channel was not the find: %s" % reads[:3])
        again = opened_descriptor(second, open_request(2, b"/cache/ufs/held.bin", O_RDONLY, 0), 2)
        check(again == held, "the restarted peer's first open got %d, not %d: the gone peer's "
              "descriptor was not closed" % (again, held))
        exchange(second, frame(packet(DESCRIPTOR_REQUEST, CLOSE, 0, again)),
                 OK + frame(packet(DESCRIPTOR_REPLY, CLOSE, 0, again)))
        second.close()
        serve.command("quit")
        status = serve.wait_exit()
        check(status == 0, "serve ended with status %d: %s" % (status, serve.stderr()))
    finally:
        serve.kill()
        if os.path.lexists(path):
            os.unlink(path)
        os.rmdir(folder)


def main():
    try:
        restart(sys.argv[1], sys.argv[2])
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
