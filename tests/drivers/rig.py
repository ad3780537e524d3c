"""The driver rig: a QEMU guest with the kernel's own serial drivers, each
wired to a vrt58-sim on the host.

The guest has an emulated USB FTDI adapter (ftdi_sio: /dev/ttyUSB0, COM1 for
the utility) and a 16550 UART (8250: /dev/ttyS1). Its console is a unix
socket on which a small loop in the guest runs one command line at a time;
QEMU's monitor is another, for unplugging and replugging the adapter. One
guest serves every test of a run: `guest setup` boots it and writes the
state folder's rig.json, the tests attach to it, `guest cleanup` ends it.
"""

import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time


# Each driver as the guest names it, the QEMU objects behind it and the
# simulator's COM number on the host (only its link's name; nothing on the
# host opens it).
DRIVERS = {
    "usb": {"device": "/dev/ttyUSB0", "chardev": "usbc", "qdev": "usb1", "com": 41},
    "uart": {"device": "/dev/ttyS1", "chardev": "uartc", "qdev": "uart1", "com": 42},
}

# Modules of the USB adapter, in load order; the 8250 is built in.
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]

READY = "RIG-READY"
BOOT_LIMIT_S = 60
# A guest that KVM can run is up in a second or two; here it may hang instead.
KVM_BOOT_LIMIT_S = 6
SIM_START_LIMIT_S = 5

# Runs in the guest as /init. The console's loop: a line "ID COMMAND" runs
# COMMAND (input from /dev/null) between the lines "@@B ID" and "@@E ID RC".
INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /tmp /root
for m in %(modules)s; do insmod /lib/modules/$m.ko || echo "RIG-FAILED insmod $m"; done
export HOME=/root PATH=/usr/local/bin:/bin
# The adapter is found some time after its driver loads.
for i in $(seq 300); do [ -e /dev/ttyUSB0 ] && break; usleep 50000; done
[ -e /dev/ttyUSB0 ] || echo "RIG-FAILED no /dev/ttyUSB0"
stty -F /dev/ttyS0 -echo
exec </dev/ttyS0 >/dev/ttyS0 2>&1
echo %(ready)s
while read -r id line; do
  echo "@@B $id"
  eval "$line" </dev/null
  echo "@@E $id $?"
done
"""


class RigError(Exception):
    pass


def _shared_libraries(binary):
    out = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        m = re.search(r"(/\S+)\s+\(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


def kernel_and_modules():
    """The newest Debian kernel under /boot whose modules are installed."""
    for kernel in sorted(glob.glob("/boot/vmlinuz-*"), reverse=True):
        release = kernel[len("/boot/vmlinuz-"):]
        folder = "/lib/modules/" + release
        found = {}
        for m in MODULES:
            hits = glob.glob(f"{folder}/kernel/**/{m.replace('-', '[-_]')}.ko*", recursive=True)
            if hits:
                found[m] = hits[0]
        if len(found) == len(MODULES):
            return kernel, found
    raise RigError("no kernel under /boot with usbserial and ftdi_sio modules (scripts/setup installs "
                   "linux-image-amd64)")


def build_initramfs(out, binaries):
    """Writes a newc cpio archive holding busybox, the USB serial modules and
    `binaries` ({name in the guest: host path}) with their libraries."""
    kernel, modules = kernel_and_modules()
    root = tempfile.mkdtemp(prefix="initramfs-", dir=os.path.dirname(out))
    try:
        for d in ["bin", "etc", "usr/local/bin", "lib/modules", "proc", "sys", "dev", "tmp"]:
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chmod(root, 0o755)
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        # A user without privileges, for the second opener.
        with open(os.path.join(root, "etc/passwd"), "w") as f:
            f.write("root:x:0:0::/root:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n")
        with open(os.path.join(root, "etc/group"), "w") as f:
            f.write("root:x:0:\nnogroup:x:65534:\n")
        busybox = shutil.which("busybox") or "/bin/busybox"
        shutil.copy(busybox, os.path.join(root, "bin/busybox"))
        for name, path in modules.items():
            target = os.path.join(root, "lib/modules", name + ".ko")
            if path.endswith(".xz"):
                with open(target, "wb") as f:
                    subprocess.run(["xz", "-dc", path], check=True, stdout=f)
            elif path.endswith(".zst"):
                with open(target, "wb") as f:
                    subprocess.run(["zstd", "-dc", path], check=True, stdout=f)
            else:
                shutil.copy(path, target)
        libs = set()
        for name, path in binaries.items():
            shutil.copy(path, os.path.join(root, "usr/local/bin", name))
            libs.update(_shared_libraries(path))
        for lib in libs:
            target = os.path.join(root, lib.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(os.path.realpath(lib), target)
        with open(os.path.join(root, "init"), "w") as f:
            f.write(INIT % {"modules": " ".join(MODULES), "ready": READY})
        os.chmod(os.path.join(root, "init"), 0o755)
        names = subprocess.run(["find", "."], cwd=root, check=True, capture_output=True).stdout
        with open(out, "wb") as f:
            subprocess.run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=root, input=names, stdout=f, check=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return kernel


class Sim:
    """One vrt58-sim, run detached so that it outlives the test that
    started it; its log holds what it printed."""

    def __init__(self, info):
        self.info = info

    @staticmethod
    def start(folder, sim_binary, com, args):
        log = os.path.join(folder, f"sim-com{com}-{time.monotonic_ns()}.log")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
        # Spawned, not a child object: it outlives this process on purpose.
        actions = [(os.POSIX_SPAWN_OPEN, 1, log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
                   (os.POSIX_SPAWN_DUP2, 1, 2), (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)]
        pid = os.posix_spawn(sim_binary, [sim_binary, "--port", str(com), "--force"] + args, env,
                             file_actions=actions, setpgroup=0)
        sim = Sim({"pid": pid, "pty": None, "log": log, "args": args})
        deadline = time.monotonic() + SIM_START_LIMIT_S
        while time.monotonic() < deadline:
            with open(log) as f:
                m = re.search(r"COM\d+ is (\S+)", f.read())
            if m:
                sim.info["pty"] = m.group(1)
                return sim
            if not sim.alive():
                break
            time.sleep(0.05)
        lines = sim.stop()
        raise RigError("vrt58-sim did not start: " + "\n".join(lines))

    @property
    def pty(self):
        return self.info["pty"]

    def alive(self):
        pid = self.info["pid"]
        try:
            # Collected here when this process started it.
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return False
        except ChildProcessError:
            pass
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(") ")[1][0] != "Z"
        except OSError:
            return False

    def stop(self, limit_s=5):
        """Stops it and returns the lines it printed."""
        if self.alive():
            os.kill(self.info["pid"], signal.SIGTERM)
            deadline = time.monotonic() + limit_s
            while self.alive() and time.monotonic() < deadline:
                time.sleep(0.02)
            if self.alive():
                os.kill(self.info["pid"], signal.SIGKILL)
        with open(self.info["log"]) as f:
            return f.read().splitlines()

    def summary(self, lines):
        return [line[len("summary: "):] for line in lines if line.startswith("summary: ")]


class Rig:
    def __init__(self, state_file):
        self.state_file = state_file
        with open(state_file) as f:
            self.folder = f.read().strip()
        with open(os.path.join(self.folder, "rig.json")) as f:
            self.state = json.load(f)
        self._console = None
        self._buffer = b""
        self._next_id = int(time.time() * 1000) % 100000000

    def save(self):
        with open(os.path.join(self.folder, "rig.json.tmp"), "w") as f:
            json.dump(self.state, f, indent=1)
        os.replace(os.path.join(self.folder, "rig.json.tmp"), os.path.join(self.folder, "rig.json"))

    # ---- the console -------------------------------------------------
    def _connect(self):
        if self._console is None:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(os.path.join(self.folder, "console.sock"))
            self._console = s
        return self._console

    def run(self, command, limit_s=30):
        """Runs one shell command line in the guest; (status, output)."""
        s = self._connect()
        self._next_id += 1
        ident = str(self._next_id)
        s.sendall(f"{ident} {command}\n".encode())
        end = re.compile(rb"@@E " + ident.encode() + rb" (\d+)\r?\n")
        begin = b"@@B " + ident.encode()
        deadline = time.monotonic() + limit_s
        while True:
            m = end.search(self._buffer)
            if m:
                text = self._buffer[:m.start()]
                self._buffer = self._buffer[m.end():]
                start = text.find(begin)
                if start >= 0:
                    text = text[text.find(b"\n", start) + 1:]
                return int(m.group(1)), text.replace(b"\r", b"").decode(errors="replace")
            left = deadline - time.monotonic()
            if left <= 0:
                raise RigError(f"guest command did not end within {limit_s} s: {command}\n"
                               f"output so far: {self._buffer.decode(errors='replace')}")
            s.settimeout(left)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise RigError("the guest's console closed")
            self._buffer += chunk

    def close(self):
        if self._console is not None:
            self._console.close()
            self._console = None

    # ---- the monitor -------------------------------------------------
    def monitor(self, command, limit_s=10):
        """One command on QEMU's monitor; its answer, prompt stripped."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(limit_s)
            s.connect(os.path.join(self.folder, "monitor.sock"))
            data = b""
            while not data.endswith(b"(qemu) "):
                chunk = s.recv(4096)
                if not chunk:
                    raise RigError("QEMU's monitor closed")
                data += chunk
            s.sendall(command.encode() + b"\n")
            data = b""
            while not data.endswith(b"(qemu) "):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        # The monitor echoes the command as it redraws its line; the answer
        # follows the line break of that echo, up to the next prompt.
        answer = data[data.find(b"\n") + 1:-len(b"(qemu) ")]
        return re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", answer).decode(errors="replace").replace("\r", "").strip()

    # ---- the simulators ----------------------------------------------
    def sim(self, driver):
        return Sim(self.state["sims"][driver])

    def start_sim(self, driver, args):
        return Sim.start(self.folder, self.state["sim_binary"], DRIVERS[driver]["com"], args)

    def wait_for_device(self, path, present=True, limit_s=10):
        test = f"test -e {path}" if present else f"test ! -e {path}"
        status, _ = self.run(f"for i in $(seq {limit_s * 20}); do {test} && break; usleep 50000; done; {test}",
                             limit_s + 5)
        if status != 0:
            raise RigError(f"{path} {'did not appear' if present else 'did not go'} within {limit_s} s")

    def usb_ids(self):
        """The adapter's QEMU device and chardev names. Each replug takes new
        ones: the monitor keeps the options of removed ones and refuses their
        names again as duplicates."""
        generation = self.state.get("usb_generation", 0)
        d = DRIVERS["usb"]
        if generation == 0:
            return d["qdev"], d["chardev"]
        return f"{d['qdev']}-{generation}", f"{d['chardev']}-{generation}"

    def unplug_usb(self):
        """Pulls the USB adapter out of the guest and frees its chardev."""
        qdev, chardev = self.usb_ids()
        self.monitor(f"device_del {qdev}")
        self.wait_for_device(DRIVERS["usb"]["device"], present=False)
        # The chardev stays busy for a moment after the unplug.
        deadline = time.monotonic() + 5
        while True:
            answer = self.monitor(f"chardev-remove {chardev}")
            if "busy" not in answer.lower() or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        if answer:
            raise RigError("chardev-remove: " + answer)
        self.state["usb_plugged"] = False
        self.save()

    def plug_usb(self, sim):
        self.state["usb_generation"] = self.state.get("usb_generation", 0) + 1
        self.save()
        qdev, chardev = self.usb_ids()
        answer = self.monitor(f"chardev-add serial,id={chardev},path={sim.pty}")
        if answer:
            raise RigError("chardev-add: " + answer)
        answer = self.monitor(f"device_add usb-serial,id={qdev},bus=xhci.0,chardev={chardev}")
        if answer:
            raise RigError("device_add: " + answer)
        self.wait_for_device(DRIVERS["usb"]["device"])
        self.state["usb_plugged"] = True
        self.save()

    def wire(self, driver, args):
        """Serves `driver` with a new simulator started with `args`; returns
        the lines the one it replaces printed."""
        old = self.sim(driver)
        new = self.start_sim(driver, args)
        try:
            if driver == "usb":
                if self.state.get("usb_plugged", True):
                    self.unplug_usb()
                self.plug_usb(new)
            else:
                answer = self.monitor(f"chardev-change {DRIVERS[driver]['chardev']} serial,path={new.pty}")
                if answer:
                    raise RigError("chardev-change: " + answer)
        except Exception:
            new.stop()
            raise
        self.state["sims"][driver] = new.info
        self.state["fresh"][driver] = False
        self.save()
        return old.stop()


def _qemu_command(folder, kernel, initramfs, accel, sims):
    return [
        "qemu-system-x86_64", "-accel", accel, "-smp", "1", "-m", "256", "-nographic", "-no-reboot",
        "-kernel", kernel, "-initrd", initramfs,
        "-append", "console=ttyS0 loglevel=3 quiet panic=-1",
        "-chardev", f"socket,id=con,path={folder}/console.sock,server=on,wait=off",
        "-serial", "chardev:con",
        "-monitor", f"unix:{folder}/monitor.sock,server=on,wait=off",
        "-device", "qemu-xhci,id=xhci",
        "-chardev", f"serial,id={DRIVERS['usb']['chardev']},path={sims['usb'].pty}",
        "-device", f"usb-serial,id={DRIVERS['usb']['qdev']},bus=xhci.0,chardev={DRIVERS['usb']['chardev']}",
        "-chardev", f"serial,id={DRIVERS['uart']['chardev']},path={sims['uart'].pty}",
        "-device", f"pci-serial,id={DRIVERS['uart']['qdev']},chardev={DRIVERS['uart']['chardev']}",
        "-display", "none", "-pidfile", f"{folder}/qemu.pid",
    ]


def _accelerators():
    # KVM where it works; on machines where it aborts or hangs the bound
    # below ends that attempt and the emulator takes over.
    wanted = os.environ.get("VRT_QEMU_ACCEL")
    if wanted:
        return wanted.split(",")
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        return ["kvm", "tcg"]
    return ["tcg"]


def _wait_ready(folder, qemu, limit_s):
    """Connects to the console and waits for the guest's ready line."""
    deadline = time.monotonic() + limit_s
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    while True:
        if qemu.poll() is not None:
            return False, "qemu ended with status %d" % qemu.returncode
        try:
            s.connect(os.path.join(folder, "console.sock"))
            break
        except OSError:
            if time.monotonic() > deadline:
                return False, "no console socket"
            time.sleep(0.05)
    seen = b""
    try:
        while READY.encode() not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or qemu.poll() is not None:
                return False, seen.decode(errors="replace")[-2000:]
            s.settimeout(min(left, 0.5))
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                return False, "console closed"
            seen += chunk
            if b"RIG-FAILED" in seen:
                break
    finally:
        s.close()
    if b"RIG-FAILED" in seen:
        return False, seen.decode(errors="replace")[-2000:]
    return True, ""


def setup(state_file, sim_binary, binaries, boot_sim_args):
    """Builds the initramfs, starts a simulator per driver with
    `boot_sim_args`, boots the guest; writes `state_file`."""
    cleanup(state_file)  # what a run that was cut short left behind
    folder = tempfile.mkdtemp(prefix="vrt-drivers-")
    with open(state_file, "w") as f:
        f.write(folder + "\n")
    started = time.monotonic()
    initramfs = os.path.join(folder, "initramfs.cpio")
    kernel = build_initramfs(initramfs, binaries)
    sims = {d: Sim.start(folder, sim_binary, DRIVERS[d]["com"], boot_sim_args[d]) for d in DRIVERS}
    state = {"sim_binary": sim_binary, "sims": {d: s.info for d, s in sims.items()},
             "fresh": {d: True for d in DRIVERS}, "usb_plugged": True}
    with open(os.path.join(folder, "rig.json"), "w") as f:
        json.dump(state, f)
    log = os.path.join(folder, "qemu.log")
    problems = []
    for accel in _accelerators():
        limit = BOOT_LIMIT_S if accel == "tcg" else KVM_BOOT_LIMIT_S
        boot_start = time.monotonic()
        with open(log, "a") as f:
            # Its own process group, but not a session of its own: a session
            # leader would take the first pseudo-terminal it opens as its
            # controlling terminal, and the simulator closing it would
            # hang QEMU up.
            qemu = subprocess.Popen(_qemu_command(folder, kernel, initramfs, accel, sims), stdout=f,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, process_group=0)
        ok, why = _wait_ready(folder, qemu, limit)
        if ok:
            state.update(qemu_pid=qemu.pid, accel=accel, boot_s=round(time.monotonic() - boot_start, 2),
                         setup_s=round(time.monotonic() - started, 2))
            with open(os.path.join(folder, "rig.json"), "w") as f:
                json.dump(state, f)
            return state
        problems.append(f"{accel}: {why}")
        qemu.kill()
        qemu.wait()
        for name in ["console.sock", "monitor.sock"]:
            try:
                os.unlink(os.path.join(folder, name))
            except FileNotFoundError:
                pass
    raise RigError("the guest did not boot within its bound: " + "; ".join(problems))


def cleanup(state_file):
    try:
        with open(state_file) as f:
            folder = f.read().strip()
    except FileNotFoundError:
        return
    try:
        with open(os.path.join(folder, "rig.json")) as f:
            state = json.load(f)
    except (FileNotFoundError, ValueError):
        state = {}
    pids = [state.get("qemu_pid")] + [s.get("pid") for s in state.get("sims", {}).values()]
    for pid in pids:
        # Only while the number is still one of ours.
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                program = os.path.basename(f.read().split(b"\0")[0])
        except (OSError, TypeError):
            continue
        if program in (b"qemu-system-x86_64", b"vrt58-sim"):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    if folder.startswith(tempfile.gettempdir() + "/vrt-drivers-"):
        shutil.rmtree(folder, ignore_errors=True)
    os.unlink(state_file)
