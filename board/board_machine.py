# SPDX-License-Identifier: MIT
"""The emulated board: its Linux side (Debian on qemu-system-aarch64, the
packaged daemon under systemd) and its peer (the Cortex-M3 or the RISC-V
firmware on a second QEMU, or a pty for the host tools), wired through
remotefs-board-relay.

Every QEMU and relay is started here and stopped here by its own process id;
every file goes to the run's directory in the build tree. A failure raises
BoardError naming the stage and the log to read.
"""

import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

# Generous limits for a machine whose every core is busy: TCG boots the
# kernel in a minute or two there. They bound waits; nothing asserts on them.
BOOT_LIMIT_S = int(os.environ.get("REMOTEFS_BOARD_BOOT_LIMIT", "600"))
COMMAND_LIMIT_S = 300
FIRMWARE_LIMIT_S = int(os.environ.get("REMOTEFS_BOARD_FIRMWARE_LIMIT", "300"))
PROGRESS_EVERY_S = 10
CHANNEL_KINDS = ("port", "console")


class BoardError(Exception):
    def __init__(self, stage, what, log):
        super().__init__(f"stage '{stage}' failed: {what} (log: {log})")
        self.stage = stage


def die_with_parent():
    """In a child before exec: SIGKILL when the harness dies, however it dies
    (a CTest time-out kills it without its finally blocks)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def progress(text):
    print(f"board: {text}", file=sys.stderr, flush=True)


def stop_process(process, grace_s=10):
    """SIGTERM to the process's own id, SIGKILL if it lingers."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(grace_s)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_for_path(path, process, limit_s):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        if process is not None and process.poll() is not None:
            return False
        time.sleep(0.1)
    return False


class Relay:
    """remotefs-board-relay between the board's channel socket and a peer."""

    def __init__(self, binary, board_socket, run_dir, peer_socket=None, peer_link=None):
        self.log = os.path.join(run_dir, "relay.log")
        self.peer_socket = peer_socket
        self.peer_link = peer_link
        args = [binary, "--board", board_socket]
        args += ["--peer-socket", peer_socket] if peer_socket else ["--peer-link", peer_link]
        self.process = subprocess.Popen(args, stdout=open(self.log, "w"), stderr=subprocess.STDOUT,
                                        preexec_fn=die_with_parent)
        if not wait_for_path(peer_socket or peer_link, self.process, 15):
            self.stop()
            raise BoardError("relay", "remotefs-board-relay made no peer end", self.log)

    def stop(self):
        stop_process(self.process)
        for path in (self.peer_socket, self.peer_link):
            if path and os.path.lexists(path):
                os.unlink(path)


# The peer processors the firmware is built for: the QEMU that runs its
# images (-bios none: the virt board starts the image itself in machine
# mode) and the build's folder of them.
PEERS = {
    "cortex-m3": {"qemu": ["qemu-system-arm", "-machine", "lm3s6965evb"], "images": "firmware",
                  "elf_machine": 40},
    "riscv": {"qemu": ["qemu-system-riscv32", "-machine", "virt", "-bios", "none"],
              "images": "firmware-riscv-virt", "elf_machine": 243},
}


def firmware_image(build_dir, peer, name):
    return os.path.join(build_dir, PEERS[peer]["images"], f"{name}.elf")


def elf_machine(image):
    """The ELF header's e_machine (40 ARM, 243 RISC-V), or None for no ELF."""
    with open(image, "rb") as f:
        header = f.read(20)
    if len(header) < 20 or header[:4] != b"\x7fELF":
        return None
    return int.from_bytes(header[18:20], "little" if header[5] == 1 else "big")


class Firmware:
    """The peer firmware on its QEMU (the Cortex-M3's lm3s6965evb, or the
    riscv32 virt board), its UART on the relay's socket."""

    def __init__(self, image, peer_socket, log, peer="cortex-m3"):
        self.log = log
        self.output = open(log, "w")
        self.process = subprocess.Popen(
            [*PEERS[peer]["qemu"], "-nodefaults", "-display", "none",
             "-kernel", image, "-semihosting-config", "enable=on,target=native",
             "-chardev", f"socket,id=c0,path={peer_socket}", "-serial", "chardev:c0"],
            stdout=self.output, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)

    def wait(self, limit_s=FIRMWARE_LIMIT_S):
        try:
            status = self.process.wait(limit_s)
        except subprocess.TimeoutExpired:
            self.kill()
            raise BoardError("firmware", f"the firmware did not end within {limit_s} s", self.log)
        self.output.close()
        return status, self.text()

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Board:
    """The Linux side of the board, booted from an overlay on the cached image."""

    def __init__(self, image_dir, run_dir, channel="port", relay_binary=None, init="systemd"):
        """init: "systemd", or "init-script" (board/guest/board-init as process
        1: the package's init script starts the daemon, no systemd at all)."""
        if channel not in CHANNEL_KINDS:
            raise ValueError(f"channel kind {channel} (port or console)")
        self.init = init
        self.image_dir = image_dir
        self.run_dir = run_dir
        self.channel = channel
        self.relay_binary = relay_binary
        self.qemu = None
        self.control = None
        self.replies = b""
        self.request_id = 0
        self.console_log = os.path.join(run_dir, "console.log")
        self.qemu_log = os.path.join(run_dir, "qemu.log")
        self.channel_socket = os.path.join(run_dir, "smd.sock")
        self.control_socket = os.path.join(run_dir, "control.sock")
        self.qmp_socket = os.path.join(run_dir, "qmp.sock")
        self.conf = {}
        with open(os.path.join(image_dir, "board.conf")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                self.conf[key] = value

    # --- starting and stopping -------------------------------------------------
    def start(self):
        shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.run_dir)
        overlay = os.path.join(self.run_dir, "root.qcow2")
        made = subprocess.run(
            ["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
             os.path.join(self.image_dir, "root.img"), overlay],
            stdout=open(self.qemu_log, "w"), stderr=subprocess.STDOUT)
        if made.returncode != 0:
            raise BoardError("overlay", "qemu-img create failed", self.qemu_log)
        channel_device = (["-device", "virtserialport,bus=vser.0,chardev=smd,name=smd8"]
                          if self.channel == "port" else
                          ["-device", "virtconsole,bus=vser.0,chardev=smd"])
        # arm64: Debian's arm64 kernel on a Cortex-A53; armhf: its armmp
        # kernel on a Cortex-A15, the daemon's 32-bit build.
        machine = (["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a53"]
                   if self.conf.get("arch", "arm64") == "arm64" else
                   ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15"])
        args = [*machine, "-smp", "2",
                "-m", "1024", "-nodefaults", "-display", "none", "-nic", "none",
                "-kernel", os.path.join(self.image_dir, "vmlinuz"),
                "-initrd", os.path.join(self.image_dir, "initrd.img"),
                "-append", "root=/dev/vda rw console=ttyAMA0" +
                (" init=/usr/local/sbin/board-init" if self.init == "init-script" else ""),
                "-serial", f"file:{self.console_log}",
                "-drive", f"file={overlay},format=qcow2,if=none,id=root",
                "-device", "virtio-blk-pci,drive=root",
                "-device", "virtio-serial-pci,id=vser",
                "-chardev", f"socket,id=ctl,path={self.control_socket},server=on,wait=off",
                "-device", "virtserialport,bus=vser.0,chardev=ctl,name=board-control",
                "-chardev", f"socket,id=smd,path={self.channel_socket},server=on,wait=off",
                *channel_device,
                # An empty slot the SD card's disk is plugged into while running.
                "-device", "pcie-root-port,id=sdslot,chassis=1,slot=1",
                "-qmp", f"unix:{self.qmp_socket},server=on,wait=off"]
        with open(self.qemu_log, "a") as log:
            log.write(" ".join(args) + "\n")
        self.qemu = subprocess.Popen(args, stdout=open(self.qemu_log, "a"), stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        if not wait_for_path(self.control_socket, self.qemu, 30):
            self.stop()
            raise BoardError("qemu", f"{machine[0]} did not start", self.qemu_log)
        self.wait_for_boot("boot")

    def console_text(self):
        try:
            with open(self.console_log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def boot_stage(self):
        text = self.console_text()
        if "Welcome to" in text or "systemd[1]" in text:
            return "systemd"
        if "Booting Linux" in text:
            return "kernel"
        return "before-kernel"

    def wait_for_boot(self, what):
        """Until the control line answers: multi-user is up, systemd says so."""
        started = time.monotonic()
        last_note = started
        self.connect_control()
        self.send_request("systemctl is-system-running --wait" if self.init == "systemd"
                          else "echo running")
        while True:
            if self.qemu.poll() is not None:
                raise BoardError(self.boot_stage(), f"QEMU ended with status {self.qemu.returncode}",
                                 self.console_log)
            now = time.monotonic()
            if now - started > BOOT_LIMIT_S:
                stage = self.boot_stage()
                raise BoardError(stage, f"{what}: the guest did not reach multi-user within "
                                 f"{BOOT_LIMIT_S} s", self.console_log)
            if now - last_note >= PROGRESS_EVERY_S:
                progress(f"{what}: {self.boot_stage()}, {int(now - started)} s so far")
                last_note = now
            reply = self.poll_reply(1.0)
            if reply is not None:
                status, output = reply
                if output.strip() not in ("running", "degraded"):
                    raise BoardError("multi-user", f"systemd is '{output.strip()}' after boot",
                                     self.console_log)
                progress(f"{what}: multi-user after {int(time.monotonic() - started)} s "
                         f"({output.strip()})")
                return

    def stop(self):
        if self.control is not None:
            self.control.close()
            self.control = None
        if self.qemu is not None and self.qemu.poll() is None:
            try:
                self.qmp(["quit"])
                self.qemu.wait(10)
            except (OSError, subprocess.TimeoutExpired, BoardError):
                pass
        stop_process(self.qemu)

    # --- the control line ------------------------------------------------------
    def connect_control(self):
        if self.control is not None:
            return
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.connect(self.control_socket)
        self.replies = b""

    def send_request(self, command):
        self.request_id += 1
        line = f"{self.request_id} {base64.b64encode(command.encode()).decode()}\n"
        self.control.sendall(line.encode())

    def poll_reply(self, wait_s):
        """The answer to the newest request, or None for now."""
        self.control.settimeout(wait_s)
        try:
            data = self.control.recv(65536)
        except socket.timeout:
            data = None
        if data == b"":
            raise BoardError("control", "the guest's control line closed", self.console_log)
        if data:
            self.replies += data
        while b"\n" in self.replies:
            line, self.replies = self.replies.split(b"\n", 1)
            fields = line.decode(errors="replace").split(" ")
            if len(fields) == 3 and fields[0] == str(self.request_id):
                return int(fields[1]), base64.b64decode(fields[2]).decode(errors="replace")
        return None

    def run(self, command, limit_s=COMMAND_LIMIT_S, check=True):
        """Runs a shell command on the board; (status, output)."""
        self.send_request(command)
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            if self.qemu.poll() is not None:
                raise BoardError("control", f"QEMU ended while running '{command}'", self.console_log)
            reply = self.poll_reply(1.0)
            if reply is not None:
                if check and reply[0] != 0:
                    raise BoardError("control", f"'{command}' ended with status {reply[0]}: "
                                     f"{reply[1].strip()[-400:]}", self.console_log)
                return reply
        raise BoardError("control", f"no answer to '{command}' within {limit_s} s", self.console_log)

    def reboot(self):
        """systemctl reboot in the guest; back when multi-user is up again."""
        self.send_request("systemctl reboot")
        # The agent may or may not answer before it is stopped: wait for the
        # console to show the new boot instead.
        boots = self.console_text().count("Booting Linux")
        deadline = time.monotonic() + BOOT_LIMIT_S
        while self.console_text().count("Booting Linux") <= boots:
            if time.monotonic() > deadline or self.qemu.poll() is not None:
                raise BoardError("reboot", "the guest did not start again", self.console_log)
            time.sleep(1)
        self.wait_for_boot("reboot")

    # --- the QEMU monitor ------------------------------------------------------
    def qmp(self, *commands):
        """Runs QMP commands ([name, {arguments}]) in order; their results."""
        results = []
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(self.qmp_socket)
            stream = s.makefile("rwb")

            def answer():
                while True:
                    message = json.loads(stream.readline())
                    if "return" in message or "error" in message:
                        return message

            json.loads(stream.readline())  # the greeting
            for command in [["qmp_capabilities"], *commands]:
                request = {"execute": command[0]}
                if len(command) > 1:
                    request["arguments"] = command[1]
                stream.write(json.dumps(request).encode() + b"\n")
                stream.flush()
                if command[0] == "quit":
                    return results
                message = answer()
                if "error" in message:
                    raise BoardError("monitor", f"{command[0]}: {message['error'].get('desc')}",
                                     self.qemu_log)
                results.append(message["return"])
        return results

    # --- the peer --------------------------------------------------------------
    def relay_to_socket(self, name="peer"):
        return Relay(self.relay_binary, self.channel_socket, self.run_dir,
                     peer_socket=os.path.join(self.run_dir, f"{name}.sock"))

    def relay_to_link(self, link):
        return Relay(self.relay_binary, self.channel_socket, self.run_dir, peer_link=link)

    def journal(self, since_cursor=None):
        # -a: the daemon's lines end in "\n\r", so each entry holds a
        # carriage return and would otherwise read as "[... blob data]".
        command = "journalctl -a -q -o cat -u morvash-remotefs"
        if since_cursor:
            command += f" --after-cursor='{since_cursor}'"
        return self.run(command, check=False)[1]

    def service_property(self, name):
        return self.run(f"systemctl show -P {name} morvash-remotefs")[1].strip()
