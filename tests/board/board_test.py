#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The whole board emulated (scripts/board): the packaged daemon on Debian for
arm64 under systemd, its channel /dev/smd8 a virtio serial port or a virtio
console, the Cortex-M3 firmware at the other end.

    board_test.py BUILD_DIR SCENARIO [port|console [arm64|armhf [cortex-m3|riscv]]]

Scenarios: session, daemon-killed, peer-reset, reboot, sdcard, package-life,
init-script (board_faults.py has the fault cases). Each boots one board
and asserts on what it observes: exit statuses, file contents, the journal.
The faults (daemon-killed, peer-reset, reboot) come while the firmware's
logger (firmware/logger.c) appends its records, and the log it leaves on
the board must be records 1 to LOGGER_RECORDS, each once, in order. The
last argument is the peer processor: the Cortex-M3 firmware (the default)
or the RISC-V one. Exits 0 when every check held, 1 with what failed
otherwise. A missing tool or image is a failure, never a skip.
"""

import os
import re
import signal
import subprocess
import sys
import time

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPOSITORY, "board"))
from board_machine import (BOOT_LIMIT_S, FIRMWARE_LIMIT_S, PEERS, Board, BoardError,  # noqa: E402
                           Firmware, elf_machine, firmware_image)

# The daemon logs one line per channel read; a write request is one read.
READ_LINE = "rFsi search ret"
LOST_LINE = "channel lost, opening it again"
EVENT_LIMIT_S = 300  # bounds waits for the guest's events; asserted on never

# firmware/logger.c: its log, how many records it writes, its lines.
LOGGER_FILE = "/cache/ufs/logger.log"
LOGGER_RECORDS = 500
LOGGED = re.compile(r"^logged record (\d{6})$", re.M)
STARTED = re.compile(r"^started: the log ends at record (\d{6}), going on with record (\d{6})$", re.M)
FAULT = re.compile(r"^(the service restarted|lost the service) at record (\d{6}): (.*)$", re.M)
RESUMED = re.compile(r"^resumed after fault (\d+): going on with record (\d{6})$", re.M)
# Records logged before the harness makes its fault: well inside the run.
RECORDS_BEFORE_FAULT = 20
# The logger outlasts a reboot (a boot, then its own reopening).
LOGGER_LIMIT_S = BOOT_LIMIT_S + 2 * FIRMWARE_LIMIT_S


class Failure(Exception):
    pass


def check(held, what):
    if not held:
        raise Failure(what)
    print(f"ok   {what}", flush=True)


def wait_until(condition, what, limit_s=EVENT_LIMIT_S, every_s=1.0):
    """A check on an event: it must come within the limit (which only bounds
    the wait)."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        value = condition()
        if value:
            print(f"ok   {what}", flush=True)
            return value
        time.sleep(every_s)
    raise Failure(f"{what}: not seen within {limit_s} s")


def board_image(arch):
    made = subprocess.run([os.path.join(REPOSITORY, "scripts", "board-image"), arch],
                          stdout=subprocess.PIPE, text=True)
    if made.returncode != 0:
        raise Failure("scripts/board-image failed (its line above names the stage and log)")
    return made.stdout.strip().splitlines()[-1]


class Bench:
    """One booted board, a relay and the firmware images of the build."""

    def __init__(self, build_dir, scenario, channel, arch, peer):
        self.build_dir = build_dir
        self.peer = peer
        self.run_dir = os.path.join(build_dir, "board-tests", f"{scenario}-{channel}-{arch}-{peer}")
        self.board = Board(board_image(arch), self.run_dir, channel,
                           os.path.join(build_dir, "board", "remotefs-board-relay"),
                           init="init-script" if scenario == "init-script" else "systemd")
        self.relay = None
        self.firmware_runs = 0

    def __enter__(self):
        self.board.start()
        self.relay = self.board.relay_to_socket()
        return self

    def __exit__(self, *_):
        if self.relay:
            self.relay.stop()
        self.board.stop()

    def firmware(self, name):
        self.firmware_runs += 1
        log = os.path.join(self.run_dir, f"{name}-{self.firmware_runs}.log")
        return Firmware(firmware_image(self.build_dir, self.peer, name), self.relay.peer_socket,
                        log, self.peer)

    def run_firmware(self, name):
        if name == "firmware-session":
            # The session makes /cache/ufs/firmware and empties it, keeping
            # the directory: on the board's lasting disk a second session
            # would find it there.
            self.board.run("rm -rf /cache/ufs/firmware")
        return self.firmware(name).wait()

    def journal_lines(self):
        """The daemon's journal entries, one each (the "\r" of its line ends dropped)."""
        return [line.replace("\r", "") for line in self.board.journal().split("\n") if line]

    def main_pid(self):
        return self.board.service_property("MainPID")

    def restarts(self):
        return int(self.board.service_property("NRestarts"))


def expect_firmware_passed(bench, name, status, text):
    check(status == 0 and re.search(r"(\d+) of \1 checks held", text) is not None,
          f"{name} over the {bench.board.channel} channel: every check held (status {status})")


def last_logged(text):
    numbers = LOGGED.findall(text)
    return int(numbers[-1]) if numbers else 0


def start_logger(bench):
    """The logger on an empty log, once it has logged RECORDS_BEFORE_FAULT
    records and is still at it."""
    bench.board.run(f"rm -f {LOGGER_FILE}")
    logger = bench.firmware("firmware-logger")
    wait_until(lambda: last_logged(logger.text()) >= RECORDS_BEFORE_FAULT
               or logger.process.poll() is not None,
               f"the logger has logged {RECORDS_BEFORE_FAULT} records")
    check(logger.process.poll() is None, "the logger is still logging")
    return logger


def records_on_board(bench):
    return int(bench.board.run(f"wc -l < {LOGGER_FILE}")[1].strip())


def expect_logger_finished(bench, logger, what):
    """The logger ran to its end and its own read-back held; the log on the
    board is records 1 to LOGGER_RECORDS, each once, in order."""
    status, text = logger.wait(LOGGER_LIMIT_S)
    check(status == 0 and re.search(r"firmware logger: (\d+) of \1 checks held", text) is not None,
          f"{what}: every check of the logger held (status {status})")
    lines = bench.board.run(f"cat {LOGGER_FILE}")[1].split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    numbers = [int(m.group(1)) if (m := re.fullmatch(r"record (\d{6})", line)) else None
               for line in lines]
    wanted = list(range(1, LOGGER_RECORDS + 1))
    if numbers != wanted:
        seen = [n for n in numbers if n is not None]
        twice = sorted({n for n in seen if seen.count(n) > 1})
        missing = sorted(set(wanted) - set(seen))
        first = next((i for i, (a, b) in enumerate(zip(numbers, wanted)) if a != b),
                     min(len(numbers), len(wanted)))
        detail = (f"{len(lines)} lines; written twice {twice[:10]}, missing {missing[:10]}, "
                  f"first difference at line {first + 1}")
    else:
        detail = f"{len(lines)} records"
    check(numbers == wanted, f"the log on the board holds records 1 to {LOGGER_RECORDS}, each "
          f"once, in order ({detail})")
    return text


def expect_resumed(text, fault_kinds):
    """The logger's fault lines and its resumptions: one fault at least, each
    of `fault_kinds` and each followed by its resumption, and records logged
    past the last. Returns the first fault's record and the record the
    logger went on with after it."""
    faults = FAULT.findall(text)
    resumed = RESUMED.findall(text)
    check(len(faults) >= 1 and all(kind in fault_kinds for kind, _, _ in faults),
          f"the logger reported the fault: {'; '.join(' '.join(f) for f in faults) or 'no line'}")
    check(len(resumed) == len(faults), f"and resumed after each ({len(resumed)} of {len(faults)})")
    after = text[text.rindex("resumed after fault"):] if resumed else ""
    check(resumed and last_logged(after) == LOGGER_RECORDS and int(resumed[-1][1]) < LOGGER_RECORDS,
          f"it carried on past the fault: records {int(resumed[-1][1]) if resumed else '-'} to "
          f"{last_logged(after)} logged after it")
    return int(faults[0][1]), int(resumed[0][1])


# --- the scenarios -------------------------------------------------------------
def session(bench):
    board = bench.board
    check(board.run("systemctl is-active morvash-remotefs", check=False)[1].strip() == "active",
          "morvash-remotefs.service is active after boot")
    check(board.run("systemctl is-enabled morvash-remotefs", check=False)[1].strip() == "enabled",
          "the package enabled the unit")
    device = board.run("readlink -f /dev/smd8")[1].strip()
    if board.channel == "port":
        check(re.fullmatch(r"/dev/vport\d+p\d+", device) is not None,
              f"/dev/smd8 is the virtio serial port ({device})")
        check("SUBSYSTEM=virtio-ports" in board.run("udevadm info -q property /dev/smd8")[1],
              "the port is a virtio-ports device, no terminal")
    else:
        check(device == "/dev/hvc0", f"/dev/smd8 is the virtio console ({device})")
    for name in ("firmware-session", "firmware-bulk"):
        image = firmware_image(bench.build_dir, bench.peer, name)
        machine = elf_machine(image) if os.path.isfile(image) else None
        check(machine == PEERS[bench.peer]["elf_machine"],
              f"{name}.elf is the {bench.peer} peer's image (ELF machine {machine})")
        status, text = bench.run_firmware(name)
        expect_firmware_passed(bench, name, status, text)
    if board.channel == "console":
        # The daemon made its terminal raw: no line discipline between the
        # firmware's bytes and its reads.
        modes = board.run("stty -a -F /dev/smd8")[1]
        check(all(re.search(rf"(^|\s){flag}(\s|$)", modes) for flag in ("-icanon", "-echo", "-isig",
                                                                          "-opost")),
              "the daemon made the console raw (-icanon -echo -isig -opost)")
    journal = bench.journal_lines()
    check(sum(READ_LINE in line for line in journal) > 100,
          "the daemon's per-read lines are in the journal")
    check(board.run("test ! -e /cache/ufs/bulk.bin", check=False)[0] == 0,
          "the bulk file was removed on the board's own disk")


def daemon_killed(bench):
    """SIGKILL to the daemon while the logger writes: systemd starts another
    (after the unit's RestartSec=), the logger's file layer finds its
    descriptor gone, and the logger opens the log again and goes on."""
    board = bench.board
    pid, restarts = bench.main_pid(), bench.restarts()
    logger = start_logger(bench)
    # The log's length once the killed daemon is gone, before the next one
    # starts (5 s later): what the logger must go on from.
    at_kill = int(board.run(f"systemctl kill --signal=SIGKILL morvash-remotefs; "
                            f"while kill -0 {pid} 2>/dev/null; do sleep 0.1; done; "
                            f"wc -l < {LOGGER_FILE}")[1].strip())
    check(0 < at_kill < LOGGER_RECORDS, f"the daemon killed with {at_kill} records in the log")
    wait_until(lambda: bench.restarts() > restarts and bench.main_pid() not in ("0", pid),
               f"systemd started the daemon again (Restart=always): a new pid, not {pid}, "
               f"and NRestarts above {restarts}")
    check(any("morvash-remotefs.service: Main process exited, code=killed, status=9/KILL" in line
              for line in board.run("journalctl -a -q -o cat -u morvash-remotefs -t systemd",
                                    check=False)[1].splitlines()),
          "the journal names the SIGKILL")
    text = expect_logger_finished(bench, logger, "the logger across the daemon's restart")
    fault, resumed = expect_resumed(text, ("the service restarted",))
    # The record under way at the kill landed (the log ends at it) or not
    # (the log ends before it); either way the logger goes on after the
    # log's end.
    check(fault in (at_kill, at_kill + 1) and resumed == at_kill + 1,
          f"the logger's fault came at record {fault} and it went on with record {resumed}, "
          f"after the {at_kill} records the killed daemon left")
    check(board.run("systemctl is-active morvash-remotefs", check=False)[1].strip() == "active",
          "the unit is active")


def channel_reads_while_sleeping(bench, seconds=10):
    """The daemon's read() calls while the guest sleeps: /proc/PID/io's syscr."""
    pid = bench.main_pid()
    count = f"awk '/^syscr/ {{ print $2 }}' /proc/{pid}/io"
    before, after = bench.board.run(f"{count}; sleep {seconds}; {count}")[1].split()
    return int(after) - int(before)


def peer_reset(bench):
    """The peer's QEMU killed while the logger writes and started again; same
    daemon. The restarted logger goes on from the log's last record.

    The relay closes the board's socket with the peer, so the host side of
    the guest's channel goes away. A virtio serial port then reads 0 bytes
    at once, every time (end of file): the daemon's reads of nothing pause
    and after 3 s count the channel lost, and it opens it again (and, while
    the port still reads nothing, again after growing pauses). A virtio
    console's reads block instead: the daemon waits as for a quiet peer.
    """
    board = bench.board
    pid, restarts = bench.main_pid(), bench.restarts()
    logger = start_logger(bench)
    logger.kill()
    logged = last_logged(logger.text())
    reads = channel_reads_while_sleeping(bench)
    if board.channel == "port":
        check(0 < reads < 1000, f"the port reads nothing at once, and the daemon pauses between "
              f"such reads: {reads} reads in a 10 s sleep, no busy loop")
    else:
        check(reads == 0, f"the console's reads block while its host side is away ({reads} reads "
              "in a 10 s sleep)")
    # The write under way at the kill may have landed after the last line.
    at_kill = records_on_board(bench)
    check(at_kill in (logged, logged + 1) and at_kill < LOGGER_RECORDS,
          f"the logger killed after logging record {logged}: {at_kill} records in the log")
    # Lost, opened again and still reading nothing, the port's daemon pauses
    # longer before each further open (2 s doubling to a minute): the
    # restarted logger's first requests may go unanswered meanwhile, and it
    # opens the log again until they are answered, as a board's would.
    restarted = bench.firmware("firmware-logger")
    text = expect_logger_finished(bench, restarted, "the restarted logger")
    started = STARTED.search(text)
    check(started is not None and int(started.group(1)) == at_kill,
          f"the restarted logger found the log's end and went on after it: "
          f"{started.group(0) if started else 'no line'}")
    check(FAULT.search(text) is None, "and met no fault after its start")
    if board.channel == "port":
        # The daemon's stdout is block-buffered: its lines reach the journal
        # 4 KiB at a time (the logger's lines push them out), so wait for the
        # lost channel rather than look once.
        wait_until(lambda: any(LOST_LINE in line for line in bench.journal_lines()),
                   "the daemon counted the port lost and opened it again (its journal line)")
    check(bench.main_pid() == pid and bench.restarts() == restarts,
          f"the same daemon (pid {pid}) served the restarted firmware")


def reboot(bench):
    """systemctl reboot in the guest while the logger writes, the firmware's
    QEMU and the wiring left as they are: the logger loses the service, opens
    the log again once the rebooted board's daemon answers, and goes on."""
    board = bench.board
    boot_id = board.run("cat /proc/sys/kernel/random/boot_id")[1].strip()
    logger = start_logger(bench)
    board.reboot()
    check(board.console_text().count("Booting Linux") >= 2, "the guest booted a second time")
    new_boot_id = board.run("cat /proc/sys/kernel/random/boot_id")[1].strip()
    check(new_boot_id != boot_id, f"a new boot id ({boot_id} before, {new_boot_id} after)")
    check(board.run("systemctl is-active morvash-remotefs", check=False)[1].strip() == "active",
          "the unit is active again after the reboot")
    text = expect_logger_finished(bench, logger, "the logger across the reboot")
    # Whether the rebooted board's daemon answers the file layer's lseek
    # within its attempts (a restart) or only the logger's next open (the
    # service lost) depends on how long the boot takes.
    expect_resumed(text, ("the service restarted", "lost the service"))


def remote_peer(bench, link, commands):
    tool = os.path.join(bench.build_dir, "peer", "remotefs-peer")
    done = subprocess.run([tool, "--channel", link, "--timeout", "10000", "-b", "-"],
                          input=commands, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=EVENT_LIMIT_S)
    print(done.stdout, flush=True)
    return done.returncode, done.stdout


def sdcard(bench):
    """A second disk plugged in, mounted on /media/sdcard, used, pulled."""
    board = bench.board
    bench.relay.stop()
    link = os.path.join(bench.run_dir, "smd8")
    bench.relay = board.relay_to_link(link)
    card = os.path.join(bench.run_dir, "sdcard.img")
    subprocess.run(["mkfs.ext4", "-q", "-F", card, "64M"], check=True, stdout=subprocess.DEVNULL)

    status, out = remote_peer(bench, link, "put /etc/hostname /media/sdcard/before.txt\n")
    check(status != 0 and "before.txt" in out, "without a card, a put under /media/sdcard fails")
    board.qmp(["blockdev-add", {"driver": "raw", "node-name": "sdcard",
                                "file": {"driver": "file", "filename": card}}],
              ["device_add", {"driver": "virtio-blk-pci", "bus": "sdslot", "drive": "sdcard",
                              "id": "sdcard-disk", "serial": "sdcard"}])
    wait_until(lambda: board.run("test -b /dev/disk/by-id/virtio-sdcard", check=False)[0] == 0,
               "the card's disk in the guest")
    board.run("mount /dev/disk/by-id/virtio-sdcard /media/sdcard")
    status, out = remote_peer(bench, link, "put /etc/hostname /media/sdcard/card.txt\n"
                                           "stat /media/sdcard/card.txt\n")
    check(status == 0, "with the card mounted, a put to /media/sdcard succeeds")
    board.run("umount /media/sdcard")
    board.qmp(["device_del", {"id": "sdcard-disk"}])
    wait_until(lambda: board.run("test -e /dev/disk/by-id/virtio-sdcard", check=False)[0] != 0,
               "the card's disk gone from the guest")
    status, out = remote_peer(bench, link, "stat /media/sdcard/card.txt\n")
    check(status != 0, "with the card pulled, the daemon refuses its path again")
    check(board.run("test ! -e /media/sdcard/card.txt", check=False)[0] == 0,
          "the card's file is not on the board's own disk")
    written = subprocess.run(["debugfs", "-R", "cat /card.txt", card], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
    with open("/etc/hostname") as f:
        expected = f.read()
    check(written == expected, "the file the peer wrote is on the card's own file system")


def package_life(bench):
    board = bench.board
    conf = board.conf
    version, upgrade = conf["version"], conf["upgrade_version"]
    run = board.run
    installed = lambda: run("dpkg-query -W -f='${Status} ${Version}' morvash-remotefs",  # noqa: E731
                            check=False)[1].strip()
    check(installed() == f"install ok installed {version}", f"version {version} installed")
    pid = bench.main_pid()
    run(f"dpkg -i /root/packages/morvash-remotefs_{upgrade}_{conf['arch']}.deb")
    check(installed() == f"install ok installed {upgrade}", f"upgraded to {upgrade}")
    wait_until(lambda: bench.main_pid() not in ("0", pid), "the daemon restarted by the upgrade")
    check(run("systemctl is-active morvash-remotefs", check=False)[1].strip() == "active",
          "the unit is active after the upgrade, with a new daemon")
    status, text = bench.run_firmware("firmware-session")
    expect_firmware_passed(bench, "the session against the upgraded package", status, text)

    # logrotate as the board runs it: the rule copies and truncates at 1 MiB.
    run("head -c 1200000 /dev/zero | tr '\\0' x > /var/log/morvash-remotefs.log")
    run("logrotate /etc/logrotate.conf")
    check(run("test -s /var/log/morvash-remotefs.log.1.gz && test ! -s /var/log/morvash-remotefs.log",
              check=False)[0] == 0, "logrotate rotated the log: .1.gz written, the log truncated")
    check(run("zcat /var/log/morvash-remotefs.log.1.gz | wc -c")[1].strip() == "1200000",
          "the rotated log holds every byte")

    run("dpkg -r morvash-remotefs")
    check(installed().startswith("deinstall ok config-files"), "removed: only its conffiles remain")
    check(run("test ! -e /usr/sbin/morvash-remotefs && test -e /etc/init.d/morvash-remotefs",
              check=False)[0] == 0, "remove took the daemon and left the conffiles")
    check(run("systemctl is-active morvash-remotefs", check=False)[1].strip() != "active",
          "remove stopped the service")
    run("dpkg -P morvash-remotefs")
    check("no packages found matching morvash-remotefs" in installed(),
          "purged: dpkg knows no more of it")
    check(run("test ! -e /etc/init.d/morvash-remotefs && "
              "test ! -e /etc/systemd/system/multi-user.target.wants/morvash-remotefs.service",
              check=False)[0] == 0, "purge took the conffiles and the unit's enablement")
    run(f"dpkg -i /root/packages/morvash-remotefs_{version}_{conf['arch']}.deb")
    wait_until(lambda: run("systemctl is-active morvash-remotefs", check=False)[1].strip() == "active",
               "installed again after the purge: started at once")
    check(run("systemctl is-enabled morvash-remotefs", check=False)[1].strip() == "enabled",
          "installed again after the purge: enabled")
    status, text = bench.run_firmware("firmware-session")
    expect_firmware_passed(bench, "the session against the reinstalled package", status, text)


def init_script(bench):
    """The same image booted without systemd: the package's init script
    starts, supervises and stops the daemon."""
    board = bench.board
    run = board.run
    check(run("test ! -d /run/systemd/system && test \"$(cat /proc/1/comm)\" != systemd",
              check=False)[0] == 0, "booted without systemd (process 1 is board-init)")
    check(run("/etc/init.d/morvash-remotefs status", check=False)[0] == 0,
          "the init script reports the daemon running")
    first = run("pidof morvash-remotefs", check=False)[1].strip()
    check(first.isdigit(), f"one daemon process ({first})")
    for name in ("firmware-session", "firmware-bulk"):
        status, text = bench.run_firmware(name)
        expect_firmware_passed(bench, f"{name} against the init script's daemon", status, text)
    check(run("grep -c 'rFsi search ret' /var/log/morvash-remotefs.log", check=False)[1].strip()
          not in ("", "0"), "the daemon's lines are in /var/log/morvash-remotefs.log")
    run(f"kill -KILL {first}")
    wait_until(lambda: run("pidof morvash-remotefs", check=False)[1].strip() not in ("", first),
               "the supervisor starting the daemon again")
    check("exited with status 137, starting again" in run("cat /var/log/morvash-remotefs.log")[1],
          "the supervisor logged the killed daemon and started another")
    status, text = bench.run_firmware("firmware-bulk")
    expect_firmware_passed(bench, "the bulk transfer against the restarted daemon", status, text)
    run("/etc/init.d/morvash-remotefs stop")
    check(run("pidof morvash-remotefs", check=False)[0] != 0 and
          run("/etc/init.d/morvash-remotefs status", check=False)[0] == 3,
          "stop ended the supervisor and the daemon (status says 3, not running)")


SCENARIOS = {"session": session, "daemon-killed": daemon_killed, "peer-reset": peer_reset,
             "reboot": reboot, "sdcard": sdcard, "package-life": package_life,
             "init-script": init_script}


def main():
    if (len(sys.argv) not in (3, 4, 5, 6) or sys.argv[2] not in SCENARIOS or
            (len(sys.argv) == 6 and sys.argv[5] not in PEERS)):
        print(f"usage: board_test.py BUILD_DIR ({'|'.join(SCENARIOS)}) "
              f"[port|console [arm64|armhf [{'|'.join(PEERS)}]]]", file=sys.stderr)
        return 2
    build_dir, scenario = os.path.abspath(sys.argv[1]), sys.argv[2]
    channel = sys.argv[3] if len(sys.argv) >= 4 else "port"
    arch = sys.argv[4] if len(sys.argv) >= 5 else "arm64"
    peer = sys.argv[5] if len(sys.argv) == 6 else "cortex-m3"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # through the finally that stops QEMU
    try:
        with Bench(build_dir, scenario, channel, arch, peer) as bench:
            SCENARIOS[scenario](bench)
    except (Failure, BoardError) as error:
        print(f"FAILED {scenario} ({channel}, {arch}, {peer}): {error}", flush=True)
        return 1
    print(f"board {scenario} ({channel}, {arch}, {peer}): every check held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
