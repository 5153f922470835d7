#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A client that knows nothing of the project but docs/protocol.md.

It starts `remotefs-peer serve` (--link or --socket), waits for PATH to appear,
opens it like any program would (os.open on the link, a Unix socket connect)
and holds a conversation with the daemon, checking each reply byte for byte:
the worked examples of docs/protocol.md literally where the board's numbers
allow it, the rest built by the few lines of framing below. Only the Python
standard library is used.

    serve_client.py TOOL conversation link|socket
    serve_client.py TOOL pieces
    serve_client.py TOOL path-lifetime
    serve_client.py TOOL stalled-client
    serve_client.py TOOL one-client
    serve_client.py TOOL garbage
    serve_client.py TOOL escapes
    serve_client.py TOOL link-handover

Exits 0 when every check held; prints what failed otherwise.
"""

import fcntl
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

LIMIT = 5.0  # seconds for anything to happen


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def hexbytes(text):
    return bytes.fromhex(text)


def show(data):
    return data.hex(" ").upper()


# The framing of docs/protocol.md, "Frames": F5 | length (big-endian) | F5 |
# packet | sum of the packet bytes modulo 256 | F6.
def frame(packet):
    return bytes([0xF5, len(packet) >> 8, len(packet) & 0xFF, 0xF5]) + packet + \
        bytes([sum(packet) & 0xFF, 0xF6])


# The packet header of "The packet header": kind 1, origin, command, status,
# fd (little-endian), then the data.
def packet(origin, cmd, status, fd, data=b""):
    return bytes([1, origin, cmd, status & 0xFF]) + struct.pack("<i", fd) + data


def le32(value):
    return struct.pack("<i", value)


OK = b"OK"
DESCRIPTOR_REQUEST, PATH_REQUEST = 0x00, 0x10
DESCRIPTOR_REPLY, PATH_REPLY = 0x01, 0x11
CLOSE, READ, WRITE, LSEEK, OPEN, STAT, MKDIR = 1, 2, 3, 4, 10, 13, 19
O_RDONLY, O_WRONLY_CREAT_TRUNC = 0, 0x241


class Serve:
    """remotefs-peer serve as a child process, its trace collected."""

    def __init__(self, tool, mode, path, *extra):
        self.path = path
        self.process = subprocess.Popen(
            [tool, "serve", "--" + mode, path, *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.raw = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for raw in self.process.stdout:
            with self.lock:
                self.raw += raw
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        """Everything serve printed on standard output, as bytes."""
        with self.lock:
            return bytes(self.raw)

    def trace(self):
        with self.lock:
            return list(self.lines)

    def log_lines(self, pattern):
        """Trace entries of the daemon's standard output matching pattern."""
        return [line for line in self.trace() if re.match(r"\S+ log +" + pattern, line)]

    def wait_for(self, condition, what, limit=LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if condition():
                return
            check(self.process.poll() is None,
                  "serve ended while waiting for " + what + ": " + self.stderr())
            time.sleep(0.01)
        raise Failure("no " + what + " within %g s; trace:\n" % limit + "\n".join(self.trace()[-40:]))

    def wait_for_path(self):
        self.wait_for(lambda: os.path.lexists(self.path), self.path)

    def command(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def end_input(self):
        self.process.stdin.close()

    def wait_exit(self, limit=LIMIT):
        try:
            status = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure("serve did not end; trace:\n" + "\n".join(self.trace()[-8:]))
        self.reader.join(LIMIT)
        return status

    def stderr(self):
        return self.process.stderr.read().decode() if self.process.poll() is not None else ""

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Link:
    """The --link PATH, opened as a device file."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)

    def write(self, data):
        os.write(self.fd, data)

    def read_some(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        return os.read(self.fd, 4096) if ready else b""

    def close(self):
        os.close(self.fd)


class Socket:
    """The --socket PATH, as QEMU's -chardev socket,path=PATH connects to it."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)

    def write(self, data):
        self.sock.sendall(data)

    def read_some(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        return self.sock.recv(4096) if ready else b""

    def queued(self):
        """Bytes received and not read yet."""
        return struct.unpack("i", fcntl.ioctl(self.sock.fileno(), termios.FIONREAD,
                                              b"\0\0\0\0"))[0]

    def close(self):
        self.sock.close()


def exchange(channel, request, expected):
    """Writes request in one write; reads until len(expected) bytes came."""
    channel.write(request)
    received = b""
    deadline = time.monotonic() + LIMIT
    while len(received) < len(expected) and time.monotonic() < deadline:
        received += channel.read_some(deadline - time.monotonic())
    check(received == expected,
          "sent %s\n  expected %s\n  received %s" % (show(request), show(expected), show(received)))
    return received


def open_request(tag, path, flags, mode):
    return frame(packet(PATH_REQUEST, OPEN, 0, tag,
                        path + b"," + le32(flags) + b"," + le32(mode)))


def open_reply(tag, descriptor):
    # The service answers open with status FF and the descriptor as data.
    return OK + frame(packet(PATH_REPLY, OPEN, -1, tag, le32(descriptor)))


def opened_descriptor(channel, request, tag):
    channel.write(request)
    received = b""
    deadline = time.monotonic() + LIMIT
    want = len(open_reply(tag, 0))
    while len(received) < want and time.monotonic() < deadline:
        received += channel.read_some(deadline - time.monotonic())
    check(len(received) == want, "open: received " + show(received))
    descriptor = struct.unpack("<i", received[-6:-2])[0]
    check(0 <= descriptor < 1024, "open handed out descriptor %d" % descriptor)
    check(received == open_reply(tag, descriptor),
          "open: expected %s, received %s" % (show(open_reply(tag, descriptor)), show(received)))
    return descriptor


def conversation(tool, mode):
    # The framing above reproduces the worked examples it is checked against.
    check(frame(hexbytes("01 10 11 00 03 00 00 00 78")) ==
          hexbytes("F5 00 09 F5 01 10 11 00 03 00 00 00 78 9D F6"), "the framing of this script")
    folder = tempfile.mkdtemp(prefix="serve-client-")
    path = os.path.join(folder, "board")
    serve = Serve(tool, mode, path)
    try:
        serve.wait_for_path()
        channel = Link(path) if mode == "link" else Socket(path)

        # docs/protocol.md, open-missing: "a" in /cache/ufs is not there.
        exchange(channel,
                 hexbytes("F5 00 13 F5 01 10 0A 00 05 00 00 00 61 2C 00 00 00 00 2C 00 00 00 00 "
                          "D9 F6"),
                 hexbytes("4F 4B F5 00 0C F5 01 11 0A FF 05 00 00 00 FF FF FF FF 1C F6"))
        # open-create: the literal request; the reply as in the example, with
        # the descriptor a fresh service hands out.
        create = hexbytes("F5 00 24 F5 01 10 0A 00 01 00 00 00 2F 63 61 63 68 65 2F 75 66 73 2F "
                          "6E 65 77 2E 74 78 74 2C 41 02 00 00 2C A4 01 00 00 03 F6")
        check(create == open_request(1, b"/cache/ufs/new.txt", O_WRONLY_CREAT_TRUNC, 0o644),
              "open-create as this script builds it")
        fd = opened_descriptor(channel, create, 1)
        # write "hello" (the example's, on this descriptor), close.
        exchange(channel, frame(packet(DESCRIPTOR_REQUEST, WRITE, 0, fd, b"hello")),
                 OK + frame(packet(DESCRIPTOR_REPLY, WRITE, 0, fd, le32(5))))
        exchange(channel, frame(packet(DESCRIPTOR_REQUEST, CLOSE, 0, fd)),
                 OK + frame(packet(DESCRIPTOR_REPLY, CLOSE, 0, fd)))
        # open again to read, seek to the start, read it back, close.
        fd = opened_descriptor(channel, open_request(2, b"/cache/ufs/new.txt", O_RDONLY, 0), 2)
        exchange(channel, frame(packet(DESCRIPTOR_REQUEST, LSEEK, 0, fd, le32(0) + le32(0))),
                 OK + frame(packet(DESCRIPTOR_REPLY, LSEEK, 0, fd, le32(0))))
        exchange(channel, frame(packet(DESCRIPTOR_REQUEST, READ, 0, fd, le32(16))),
                 OK + frame(packet(DESCRIPTOR_REPLY, READ, 0, fd, b"hello")))
        exchange(channel, frame(packet(DESCRIPTOR_REQUEST, CLOSE, 0, fd)),
                 OK + frame(packet(DESCRIPTOR_REPLY, CLOSE, 0, fd)))
        # stat of the file: a regular file of 5 bytes (docs/protocol.md,
        # "Stat": mode at 8, size at 12 of the record).
        request = frame(packet(PATH_REQUEST, STAT, 0, 3, b"/cache/ufs/new.txt"))
        channel.write(request)
        reply = b""
        deadline = time.monotonic() + LIMIT
        while len(reply) < 2 + 6 + 8 + 44 and time.monotonic() < deadline:
            reply += channel.read_some(deadline - time.monotonic())
        check(len(reply) == 60 and reply[:2] == OK, "stat: received " + show(reply))
        check(reply[2:] == frame(reply[6:-2]), "stat: a well-formed frame " + show(reply))
        check(reply[6:14] == packet(PATH_REPLY, STAT, 0, 3), "stat header " + show(reply[6:14]))
        record = reply[14:-2]
        file_mode, size = struct.unpack_from("<H", record, 8)[0], struct.unpack_from("<I", record, 12)[0]
        check(file_mode & 0o170000 == 0o100000 and size == 5,
              "stat: mode %o size %d, expected a regular file of 5 bytes" % (file_mode, size))
        # docs/protocol.md, stat of a missing file: the zero record, literally.
        exchange(channel,
                 hexbytes("F5 00 1A F5 01 10 0D 00 03 00 00 00 2F 63 61 63 68 65 2F 75 66 73 2F "
                          "6E 6F 74 68 69 6E 67 E7 F6"),
                 hexbytes("4F 4B F5 00 34 F5 01 11 0D FF 03 00 00 00" + " 00" * 44 + " 21 F6"))
        # The board's card from serve's standard input and its signals: a
        # directory on the card can be made while it is in, not after it left.
        serve.command("card insert 1m")
        serve.wait_for(lambda: any("card inserted" in line for line in serve.trace()),
                       "card insertion")
        exchange(channel, frame(packet(PATH_REQUEST, MKDIR, 0, 4, b"/media/sdcard/in")),
                 OK + frame(packet(PATH_REPLY, MKDIR, 0, 4)))
        serve.process.send_signal(signal.SIGUSR2)
        serve.wait_for(lambda: any("card ejected" in line for line in serve.trace()),
                       "card ejection")
        exchange(channel, frame(packet(PATH_REQUEST, MKDIR, 0, 5, b"/media/sdcard/out")),
                 OK + frame(packet(PATH_REPLY, MKDIR, -1, 5)))
        # serve hands a reply to its client before it writes the reply's trace
        # entry, so the last entry may still be coming when the client holds
        # its bytes.
        def replies_traced():
            return len([line for line in serve.trace() if re.match(r"\S+ <- +\w+ reply", line)])
        serve.wait_for(lambda: len(serve.log_lines("rFsi search ret")) == 12 and
                       replies_traced() == 12,
                       "the daemon's line and the reply's entry for each of the 12 requests")

        # The trace shows every frame: 12 requests, 12 acknowledgements, 12
        # replies, each with its hex on the next line.
        trace = serve.trace()
        requests = [i for i, line in enumerate(trace) if re.match(r"\S+ -> +\w+ request", line)]
        replies = [i for i, line in enumerate(trace) if re.match(r"\S+ <- +\w+ reply", line)]
        acks = [line for line in trace if re.match(r"\S+ <- +OK$", line)]
        check(len(requests) == 12 and len(replies) == 12 and len(acks) == 12,
              "the trace holds %d requests, %d OKs, %d replies:\n%s" %
              (len(requests), len(acks), len(replies), "\n".join(trace)))
        check(trace[requests[0] + 1].split() == show(hexbytes(
            "F5 00 13 F5 01 10 0A 00 05 00 00 00 61 2C 00 00 00 00 2C 00 00 00 00 D9 F6")).split(),
            "the first request's hex in the trace: " + trace[requests[0] + 1])
        check(any("stat reply, status -1" in line for line in trace), "the stat failure decoded")

        channel.close()
        # The end: a socket's client disconnecting, or the end of standard
        # input for a link. Either way PATH goes with serve.
        if mode == "link":
            serve.end_input()
        status = serve.wait_exit()
        check(status == 0, "serve ended with status %d: %s" % (status, serve.stderr()))
        check(not os.path.lexists(path), path + " is still there after serve ended")
    finally:
        serve.kill()
        if os.path.lexists(path):
            os.unlink(path)
        os.rmdir(folder)


def pieces(tool):
    """A frame written a byte at a time reaches the daemon whole; with
    --raw-bytes the daemon reads the pieces and answers nothing."""
    request = hexbytes("F5 00 09 F5 01 10 11 00 03 00 00 00 78 9D F6")
    answer = hexbytes("4F 4B F5 00 08 F5 01 11 11 FF 03 00 00 00 25 F6")
    for raw in (False, True):
        folder = tempfile.mkdtemp(prefix="serve-pieces-")
        path = os.path.join(folder, "board")
        serve = Serve(tool, "socket", path, *(["--raw-bytes"] if raw else []))
        try:
            serve.wait_for_path()
            channel = Socket(path)
            for byte in request:
                channel.write(bytes([byte]))
                time.sleep(0.02)  # each its own read at serve's end
            received = b""
            deadline = time.monotonic() + (1.0 if raw else LIMIT)
            while len(received) < len(answer) and time.monotonic() < deadline:
                received += channel.read_some(deadline - time.monotonic())
            serve.wait_for(lambda: serve.log_lines("rFsi search ret"), "the daemon's read line")
            time.sleep(0.3)  # any further read would be logged by now
            reads = serve.log_lines("rFsi search ret")
            if not raw:
                check(received == answer, "frame by frame: received " + show(received))
                check(len(reads) == 1 and reads[0].endswith("rFsi search ret 0"),
                      "frame by frame, the daemon read:\n" + "\n".join(reads))
            else:
                check(received == b"", "--raw-bytes: received " + show(received))
                check(len(reads) >= 2 and not any(r.endswith(" 0") for r in reads),
                      "--raw-bytes, the daemon read:\n" + "\n".join(reads))
            channel.close()
            check(serve.wait_exit() == 0, "serve's status: " + serve.stderr())
        finally:
            serve.kill()
            if os.path.lexists(path):
                os.unlink(path)
            os.rmdir(folder)


def path_lifetime(tool):
    """PATH is never taken from a user, and is gone when serve ends."""
    folder = tempfile.mkdtemp(prefix="serve-path-")
    path = os.path.join(folder, "board")
    try:
        # Whatever is at PATH already is refused, and left as it was.
        for mode in ("link", "socket"):
            for existing in ("file", "dangling link"):
                if existing == "file":
                    with open(path, "w") as mine:
                        mine.write("mine")
                else:
                    os.symlink(os.path.join(folder, "nowhere"), path)
                serve = Serve(tool, mode, path)
                status = serve.wait_exit()
                lines = serve.stderr().splitlines()
                check(status != 0 and len(lines) == 1 and "exists already" in lines[0],
                      "%s over a %s: status %d, %s" % (mode, existing, status, lines))
                if existing == "file":
                    with open(path) as mine:
                        check(mine.read() == "mine", "the user's file was changed")
                else:
                    check(os.readlink(path) == os.path.join(folder, "nowhere"),
                          "the user's link was changed")
                os.unlink(path)
        # A signal ends the run; PATH goes with it.
        for mode, number in (("link", signal.SIGTERM), ("socket", signal.SIGINT),
                             ("socket", signal.SIGTERM)):
            serve = Serve(tool, mode, path)
            serve.wait_for_path()
            serve.process.send_signal(number)
            status = serve.wait_exit()
            check(status == 0, "%s after signal %d: status %d" % (mode, number, status))
            check(not os.path.lexists(path), "%s: %s is left after signal %d" %
                  (mode, path, number))
    finally:
        if os.path.lexists(path):
            os.unlink(path)
        os.rmdir(folder)


FIND_X = hexbytes("F5 00 09 F5 01 10 11 00 03 00 00 00 78 9D F6")  # find "x", tag 3
FIND_X_ANSWER = hexbytes("4F 4B F5 00 08 F5 01 11 11 FF 03 00 00 00 25 F6")


class Folder:
    """A folder of its own for PATH (and a trace), removed at the end."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="serve-client-")
        return self.path

    def __exit__(self, *failure):
        for name in os.listdir(self.path):
            os.unlink(os.path.join(self.path, name))
        os.rmdir(self.path)


def stalled_client(tool):
    """A client that stops reading freezes neither serve nor the daemon: its
    prompt still works, and the client is dropped after the stall limit."""
    # A file of some megabytes under /usr, which the root shows.
    large = sorted(entry.path for entry in os.scandir("/usr/bin")
                   if entry.is_file(follow_symlinks=False) and entry.stat().st_size > 2 << 20)
    check(large, "no file of more than 2 MB in /usr/bin")
    big = large[0]
    with Folder() as folder:
        path = os.path.join(folder, "board")
        serve = Serve(tool, "socket", path)
        try:
            serve.wait_for_path()
            channel = Socket(path)
            fd = opened_descriptor(channel, open_request(1, big.encode(), O_RDONLY, 0), 1)
            # Replies asked for and none of them read, each request in a read
            # of its own (a client that waits for nothing but the daemon's
            # turn), until serve holds some that the socket did not take.
            reply_size = len(OK) + len(frame(packet(DESCRIPTOR_REPLY, READ, 0, fd, bytes(1024))))
            asked = 0
            while asked < 4000 and asked * reply_size - channel.queued() <= 4 * reply_size:
                done = len(serve.log_lines("rFsi search ret"))
                channel.write(frame(packet(DESCRIPTOR_REQUEST, READ, 0, fd, le32(1024))))
                asked += 1
                serve.wait_for(lambda: len(serve.log_lines("rFsi search ret")) > done,
                               "the daemon answering read %d while its replies wait" % asked)
            check(asked < 4000, "the socket took every reply of 4000")
            serve.command("card insert 1m")
            serve.wait_for(lambda: any("card inserted" in line for line in serve.trace()),
                           "the card inserted while the client reads nothing")
            serve.wait_for(lambda: any("dropped the client" in line and "discarded" in line
                                       for line in serve.trace()),
                           "the client dropped", 6 * LIMIT)
            status = serve.wait_exit()
            check(status == 0, "serve ended with status %d: %s" % (status, serve.stderr()))
            channel.close()
        finally:
            serve.kill()


def one_client(tool):
    """A second client of the socket is refused with one line at once; the
    first one goes on."""
    refusal = b"remotefs-peer serve: refused: another client is connected already\n"
    with Folder() as folder:
        path = os.path.join(folder, "board")
        serve = Serve(tool, "socket", path)
        try:
            serve.wait_for_path()
            first = Socket(path)
            exchange(first, FIND_X, FIND_X_ANSWER)
            second = Socket(path)
            said = b""
            deadline = time.monotonic() + LIMIT
            while not said.endswith(b"\n") and time.monotonic() < deadline:
                said += second.read_some(deadline - time.monotonic())
            check(said == refusal, "the second client was told " + repr(said))
            check(second.read_some(LIMIT) == b"", "the second client's connection stays open")
            second.close()
            serve.wait_for(lambda: any("refused a second client" in line
                                       for line in serve.trace()),
                           "the trace of the refusal")
            exchange(first, FIND_X, FIND_X_ANSWER)
            first.close()
            check(serve.wait_exit() == 0, "serve's status: " + serve.stderr())
        finally:
            serve.kill()


def settle(size_of, what):
    """Waits until size_of() stops growing for half a second."""
    deadline = time.monotonic() + 6 * LIMIT
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now = size_of()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since > 0.5:
            return
        time.sleep(0.05)
    raise Failure(what + " never settled")


def garbage(tool):
    """What a client's stray bytes write to --trace is bounded: megabytes of
    them grow the trace by a small part of their size; the daemon still
    answers afterwards."""
    junk = b"garbage, no frame. " * (4 * 1024 * 1024 // 19)
    with Folder() as folder:
        path = os.path.join(folder, "board")
        trace = os.path.join(folder, "trace")
        serve = Serve(tool, "socket", path, "--trace", trace, "--quiet")
        try:
            serve.wait_for_path()
            channel = Socket(path)
            channel.write(junk)
            settle(lambda: os.path.getsize(trace), "the trace")
            exchange(channel, FIND_X, FIND_X_ANSWER)
            channel.close()
            check(serve.wait_exit() == 0, "serve's status: " + serve.stderr())
            size = os.path.getsize(trace)
            check(size < len(junk) // 4,
                  "%d bytes of stray bytes wrote %d bytes of trace" % (len(junk), size))
            with open(trace, "rb") as text:
                check(b"not shown" in text.read(), "the trace does not count what it left out")
        finally:
            serve.kill()


def escapes(tool):
    """No control byte a client sends reaches serve's terminal or trace raw,
    not through the daemon's log lines nor through the log command."""
    hostile = b"\x1b]0;owned\x07\x1b[2J\rforged\nline"
    with Folder() as folder:
        path = os.path.join(folder, "board")
        trace = os.path.join(folder, "trace")
        serve = Serve(tool, "socket", path, "--trace", trace)
        try:
            serve.wait_for_path()
            channel = Socket(path)
            exchange(channel, frame(packet(PATH_REQUEST, 0x11, 0, 3, hostile)),
                     OK + frame(packet(PATH_REPLY, 0x11, -1, 3)))
            serve.wait_for(lambda: serve.log_lines(r".*not found"), "the daemon's not-found line")
            serve.command("log")
            serve.wait_for(lambda: len([line for line in serve.trace() if "owned" in line]) >= 3,
                           "the log command's output")
            channel.close()
            check(serve.wait_exit() == 0, "serve's status: " + serve.stderr())
            with open(trace, "rb") as text:
                written = text.read()
            for where, data in (("standard output", serve.output()), ("--trace", written)):
                for byte in (b"\x1b", b"\x07", b"\r"):
                    check(byte not in data, "%s holds the raw byte %r:\n%r" % (where, byte, data))
                check(b"\\x1B]0;owned\\x07\\x1B[2J\\x0Dforged" in data,
                      "%s does not show the path escaped:\n%r" % (where, data))
        finally:
            serve.kill()


def log_tail(tool):
    """A client that writes into the daemon's log through the protocol (a find
    of a long missing path is logged with it) grows what serve keeps of the
    log no further than its tail: the log command shows at most 256 KiB, says
    how much is gone, and ends with the last request's line."""
    requests = 1500  # some 330 KB of the daemon's lines
    name = "/cache/ufs/" + "n" * 111  # with the number, the longest path taken
    with Folder() as folder:
        path = os.path.join(folder, "board")
        serve = Serve(tool, "socket", path, "--quiet")
        try:
            serve.wait_for_path()
            channel = Socket(path)
            for number in range(requests):
                missing = ("%s%05d" % (name, number)).encode()
                exchange(channel, frame(packet(PATH_REQUEST, 0x11, 0, 3, missing + b"\0")),
                         OK + frame(packet(PATH_REPLY, 0x11, -1, 3)))
            last = "file: %s%05d not found" % (name, requests - 1)
            time.sleep(0.5)  # the daemon's last lines reach serve
            serve.command("log")
            serve.wait_for(lambda: any(last in line for line in serve.trace()),
                           "the log command's last line")
            channel.close()
            check(serve.wait_exit() == 0, "serve's status: " + serve.stderr())
            shown = serve.output()
            check(shown.startswith(b"(the daemon's first "),
                  "the log does not say what is gone: %r" % shown[:200])
            check(len(shown) <= 256 * 1024 + 200, "the log command showed %d bytes" % len(shown))
        finally:
            serve.kill()


def link_handover(tool):
    """Half a frame left by a client that closes the link does not swallow
    the next client's request: neither while serve holds it nor once it went
    to the daemon."""
    with Folder() as folder:
        path = os.path.join(folder, "board")
        serve = Serve(tool, "link", path)
        try:
            serve.wait_for_path()
            for pause, dropped in ((0.0, "bytes of its unfinished frame dropped"),
                                   (1.0, "zero bytes sent so the daemon drops the frame it holds")):
                time.sleep(0.2)  # a client at a time: the last one's close is seen first
                first = Link(path)
                first.write(FIND_X[:10])
                time.sleep(pause)  # past serve's 500 ms, the daemon holds the beginning
                first.close()
                time.sleep(0.2)
                second = Link(path)
                exchange(second, FIND_X, FIND_X_ANSWER)
                second.close()
                serve.wait_for(lambda: any("the client closed" in line and dropped in line
                                           for line in serve.trace()),
                               "the trace of the close: " + dropped)
            serve.end_input()
            check(serve.wait_exit() == 0, "serve's status: " + serve.stderr())
        finally:
            serve.kill()


def link_unread_replies(tool):
    """A client that asks and closes the link before it reads leaves its
    answer unread: the next client's first reply is its own, with or without
    --peer-restarts, whether the answer was already waiting for the link or
    came from the daemon after the close."""
    find_y = frame(packet(PATH_REQUEST, 0x11, 0, 4, b"y"))  # find "y", tag 4
    find_y_answer = OK + frame(packet(PATH_REPLY, 0x11, -1, 4))
    for extra in ((), ("--peer-restarts",)):
        with Folder() as folder:
            path = os.path.join(folder, "board")
            serve = Serve(tool, "link", path, *extra)
            try:
                serve.wait_for_path()
                for pause in (0.3, 0.0):
                    time.sleep(0.2)  # a client at a time: the last one's close is seen first
                    first = Link(path)
                    first.write(FIND_X)
                    time.sleep(pause)  # its answer waits in the link, or is still to come
                    first.close()
                    time.sleep(0.3)
                    second = Link(path)
                    exchange(second, find_y, find_y_answer)
                    check(second.read_some(0.3) == b"", "nothing after the second client's answer")
                    second.close()
                serve.end_input()
                check(serve.wait_exit() == 0, "serve's status: " + serve.stderr())
            finally:
                serve.kill()


TESTS = {
    "pieces": pieces,
    "path-lifetime": path_lifetime,
    "stalled-client": stalled_client,
    "one-client": one_client,
    "garbage": garbage,
    "escapes": escapes,
    "log-tail": log_tail,
    "link-handover": link_handover,
    "link-unread-replies": link_unread_replies,
}


def main():
    tool, test = sys.argv[1], sys.argv[2]
    try:
        if test == "conversation":
            conversation(tool, sys.argv[3])
        elif test in TESTS:
            TESTS[test](tool)
        else:
            raise Failure("no test " + test)
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
