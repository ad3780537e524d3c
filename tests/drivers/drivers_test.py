#!/usr/bin/env python3
"""The command line on the kernel's own serial drivers, in the guest that
`guest setup` booted: ftdi_sio on both guests, 8250 on the x86_64 one,
amba-pl011 on the aarch64 one.

    drivers_test.py STATE EXIT_STATUS_HEADER TEST_IMAGE [unittest arguments]

Each case wires the simulators it needs; the first one meets the ports as
they are after boot.
"""
import os
import re
import sys
import time
import unittest

import rig

STATE = None
IMAGE = None
STATUS = {}
LISTED = {}  # every driver of the guest, for list-ports

# The guest's names of the two programs.
PLACEHOLDER_CLI = "vrt58-dsp-update"
TEST_CLI = "vrt58-dsp-update-testimage"

DONE = "\nOperation complete.\n"
REFUSED = ("This copy of the utility carries a placeholder instead of DSP firmware 1.4, so it cannot update "
           "a scanner. Nothing has been sent to the scanner.")
BANNER = "SCANNER VERSION: 1.3 (a field upgrade)\nUPDATER VERSION: 1.4"
MAY_GO_AHEAD = "The update may go ahead."
SILENT = ("No response (or incomplete response) from the scanner.\n"
          "Ensure that the selected COM port is correct, a supported cable\n"
          "is connected between the port and the scanner, and the scanner\n"
          "is turned ON.\n\nPlease retry from Step 1.")
OPEN_FAILED = ("Unable to open the port COM{n}. Make sure that it actually\n"
               "exists and is not being used by any other program (e.g. a\n"
               "PDA program like Palm's HotSync).\n\nPlease retry from Step 2.")
STOPPED = "The update did not complete: the scanner stopped taking data part way."

# The port each driver is reached by, and its COM number in the guest
# (the adapter is the first serial port present; ttyS1 comes after ttyS0).
PORTS = {"uart": ("/dev/ttyS1", 3), "usb": ("COM1", 1)}
# On the aarch64 guest the PL011 comes right after the adapter: the legacy
# ttyS ports there have no UART behind them.
AARCH64_PORTS = {"uart": ("/dev/ttyAMA0", 2), "usb": ("COM1", 1)}
# The drivers whose cases run on each guest. The aarch64 guest's adapter is
# the x86_64 guest's: the same emulated FTDI device on the same ftdi_sio
# driver, under the same program built for another processor, whose code
# the PL011 takes through every case. There the adapter is only listed (it
# numbers the ports); its uploads, holds and unplugging run on the x86_64
# guest.
DRIVEN = {"x86_64": ("uart", "usb"), "aarch64": ("uart",)}
# Where each guest's kernel shows its UART's modem lines, and that UART's line.
UART_PROC = {"x86_64": ("/proc/tty/driver/serial", "1: "), "aarch64": ("/proc/tty/driver/ttyAMA", "0: ")}

UPDATE_SIM = None  # set in main: update mode, checking the test image
NORMAL_SIM = ["--mode", "normal"]


def read_statuses(header):
    with open(header) as f:
        for name, value in re.findall(r"inline constexpr int (EXIT_\w+) = ([^;]+);", f.read()):
            # A number, or a sum of earlier names and numbers.
            STATUS[name] = sum(STATUS[t] if t in STATUS else int(t) for t in re.findall(r"\w+", value))


def image_length():
    return os.path.getsize(IMAGE)


def summary_value(lines, key):
    for line in lines:
        if line.startswith("summary: " + key + ": "):
            return line.split(": ", 2)[2]
    return None


class DriversTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global PORTS, LISTED
        cls.rig = rig.Rig(STATE)
        if cls.rig.arch == "aarch64":
            PORTS = AARCH64_PORTS
        LISTED = PORTS
        PORTS = {driver: PORTS[driver] for driver in DRIVEN[cls.rig.arch]}

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def guest(self, command, limit_s=30):
        return self.rig.run(command, limit_s)

    def start_in_guest(self, name, command):
        """Runs `command` in the background; its process id in /tmp/NAME.pid,
        its output in /tmp/NAME.out, its status in /tmp/NAME.rc once it ended."""
        status, _ = self.guest(f"rm -f /tmp/{name}.rc; (sh -c 'echo $$ >/tmp/{name}.pid; exec {command}' "
                               f">/tmp/{name}.out 2>&1; echo $? >/tmp/{name}.rc) &")
        self.assertEqual(status, 0)

    def wait_in_guest(self, name, limit_s):
        """(status, output) of a background command, once it ended within
        `limit_s`; (None, output) when it did not."""
        status, _ = self.guest(f"for i in $(seq {int(limit_s * 20)}); do test -e /tmp/{name}.rc && break; "
                               f"usleep 50000; done; test -e /tmp/{name}.rc", limit_s + 10)
        _, out = self.guest(f"cat /tmp/{name}.out")
        if status != 0:
            return None, out
        _, rc = self.guest(f"cat /tmp/{name}.rc")
        return int(rc.strip()), out

    def wait_for_output(self, name, text, limit_s):
        status, _ = self.guest(f"for i in $(seq {int(limit_s * 20)}); do grep -q '{text}' /tmp/{name}.out && break; "
                               f"usleep 50000; done; grep -q '{text}' /tmp/{name}.out", limit_s + 10)
        if status != 0:
            _, out = self.guest(f"cat /tmp/{name}.out")
            self.fail(f"'{text}' did not appear in {name}'s output within {limit_s} s:\n{out[-600:]}")

    def assertImageArrivedIntact(self, driver, lines):
        length = image_length()
        events = "\n".join(line for line in lines if "sync 'U' sent" not in line)
        self.assertIn(f"image matches the expected payload ({length} bytes)",
                      [line[len("summary: "):] for line in lines], f"{driver}:\n{events}")
        self.assertRegex(summary_value(lines, "header") or "", r"\(good: ", events)
        # The header and the image, and not one byte more: nothing went back.
        self.assertEqual(summary_value(lines, "bytes received"), str(6 + length), f"{driver}:\n{events}")

    # -- the first open after boot -------------------------------------
    def test_1_first_open_after_boot_uploads_over_both_drivers_at_once(self):
        fresh = self.rig.state["fresh"]
        if not all(fresh.values()):
            self.skipTest("the ports were opened since the guest booted; this case runs first")
        # QEMU differs from a real UART here: it keeps what the scanner sent
        # while the port was closed (a real 16550 loses it, a real PL011
        # empties its FIFO as the port opens) and hands it over while the
        # port is being opened, and the kernel echoes it before the opener
        # can switch echo off. Under emulation that moment lasts long enough
        # for a sync byte in flight to land in it too. So the UART gets a
        # scanner whose first sync byte comes after the open, 1.5 s after
        # the wiring; what arrives during an open is the integration label's
        # case (the first-open test on a pseudo-terminal). The adapter keeps
        # the scanner it booted with: QEMU drops what its closed port gets.
        self.rig.wire("uart", UPDATE_SIM + ["--sync-delay", "1500"])
        started = time.monotonic()
        # One after the other past the open, the UART first: on the guest's one
        # processor another upload running would widen that moment too. The
        # uploads still overlap.
        for driver, (port, _) in PORTS.items():
            self.start_in_guest(driver, f"{TEST_CLI} update --port {port} --yes --skip-test")
            self.wait_for_output(driver, "Updating DSP", 10)
        results = {driver: self.wait_in_guest(driver, 60) for driver in PORTS}
        elapsed = time.monotonic() - started
        print(f"both uploads took {elapsed:.1f} s")
        for driver, (status, out) in results.items():
            with self.subTest(driver=driver):
                self.assertEqual(status, STATUS["EXIT_DONE"], out[-500:])
                self.assertIn(DONE, out)
        for driver in PORTS:
            lines = self.rig.wire(driver, NORMAL_SIM)
            with self.subTest(driver=driver):
                self.assertImageArrivedIntact(driver, lines)

    # -- names -----------------------------------------------------------
    def test_list_ports_numbers_the_usb_adapter_com1(self):
        status, out = self.guest(f"{PLACEHOLDER_CLI} list-ports")
        self.assertEqual(status, STATUS["EXIT_DONE"], out)
        for driver, (_, number) in LISTED.items():
            self.assertRegex(out, rf"(?m)^COM{number}\s.*{self.rig.drivers[driver]['device']}\b")

    def test_each_build_says_what_image_it_carries(self):
        for cli, says in ((PLACEHOLDER_CLI, "a PLACEHOLDER image"), (TEST_CLI, "a TEST IMAGE of the driver tests")):
            with self.subTest(cli=cli):
                status, out = self.guest(f"{cli} --version")
                self.assertEqual(status, STATUS["EXIT_DONE"], out)
                self.assertIn(says, out)

    # -- TEST ------------------------------------------------------------
    def test_connection_test_passes_and_a_silent_scanner_fails_in_bound(self):
        for args, silent in ((NORMAL_SIM, False), (NORMAL_SIM + ["--fault", "silence"], True)):
            for driver, (port, _) in PORTS.items():
                with self.subTest(driver=driver, silent=silent):
                    self.rig.wire(driver, args)
                    started = time.monotonic()
                    status, out = self.guest(f"{PLACEHOLDER_CLI} test --port {port} --yes 2>&1")
                    took = time.monotonic() - started
                    print(f"{driver}: test{' (silent scanner)' if silent else ''} took {took:.2f} s")
                    if silent:
                        self.assertEqual(status, STATUS["EXIT_FAILED"], out)
                        self.assertIn(SILENT, out)
                        # Three tries of a one-second wait, and the console's round trip.
                        self.assertLess(took, 5)
                    else:
                        self.assertEqual(status, STATUS["EXIT_DONE"], out)
                        self.assertIn(BANNER, out)
                        self.assertIn(MAY_GO_AHEAD, out)

    # -- the placeholder guard ---------------------------------------------
    def test_placeholder_build_is_refused_and_sends_nothing(self):
        for driver, (port, _) in PORTS.items():
            with self.subTest(driver=driver):
                self.rig.wire(driver, UPDATE_SIM)
                status, out = self.guest(f"{PLACEHOLDER_CLI} update --port {port} --yes --skip-test 2>&1")
                self.assertEqual(status, STATUS["EXIT_FAILED"], out)
                self.assertIn(REFUSED, out)
                lines = self.rig.wire(driver, NORMAL_SIM)
                self.assertEqual(summary_value(lines, "bytes received"), "0", lines[-8:])

    # -- while the utility holds a port --------------------------------------
    def test_while_held(self):
        for driver in PORTS:
            self.rig.wire(driver, UPDATE_SIM)
        # devtmpfs makes the nodes root's alone; the second opener is not root.
        self.guest("chmod 0666 " + " ".join(d["device"] for d in self.rig.drivers.values()))
        for driver, (port, _) in PORTS.items():
            self.start_in_guest(driver, f"{TEST_CLI} update --port {port} --yes --skip-test")
        for driver in PORTS:
            self.wait_for_output(driver, "Updating DSP", 10)

        # Read before anything else opens the port: every open raises RTS, even one
        # that is refused afterwards.
        def check_modem_lines(check):
            with self.subTest(driver="uart", check=check):
                proc, prefix = UART_PROC[self.rig.arch]
                _, lines = self.guest(f"cat {proc}")
                line = next((ln for ln in lines.splitlines() if ln.startswith(prefix)), "")
                flags = line.split()[-1].split("|")
                self.assertIn("DTR", flags, line)
                self.assertNotIn("RTS", flags, line)

        check_modem_lines("modem lines")
        print("usb: modem lines not checked: QEMU maps the FTDI adapter's modem lines onto the host "
              "pseudo-terminal, which has none")

        for driver, (port, number) in PORTS.items():
            device = self.rig.drivers[driver]["device"]
            with self.subTest(driver=driver, check="second opener that is not root"):
                status, out = self.guest(f"su nobody -c 'exec 3<>{device}' 2>&1")
                self.assertNotEqual(status, 0)
                self.assertIn("Device or resource busy", out)
            with self.subTest(driver=driver, check="second instance"):
                status, out = self.guest(f"{PLACEHOLDER_CLI} test --port {port} --yes 2>&1")
                self.assertEqual(status, STATUS["EXIT_PORT"], out)
                self.assertIn(OPEN_FAILED.format(n=number), out)
                self.assertRegex(out, rf"vrt58-dsp-update: cannot open {re.escape(port)}( \(/dev/\w+\))?: busy: held by "
                                      rf"{TEST_CLI} \(process \d+\) \(error 16\)", out)
        # The second instance runs as root, which TIOCEXCL does not stop: it is
        # refused by what it sees before it opens the port, so RTS stays off
        # for the rest of the upload.
        check_modem_lines("modem lines after a root second instance")

        # Root's stty opens the port: the watch over it stops the upload at
        # the next chunk, so its settings are read as the upload left them.
        # A second instance that opens the port before it refuses it has
        # stopped the upload already; then there is nothing left to read.
        # Either way the upload ends with the port's status.
        for driver in PORTS:
            device = self.rig.drivers[driver]["device"]
            with self.subTest(driver=driver, check="stty"):
                # The watch's next look comes within a chunk (0.15 s); the program
                # ends soon after.
                ended, _ = self.wait_in_guest(driver, 1)
                if ended is not None:
                    print(f"{driver}: settings not read: the second instance opened the port before refusing it, "
                          "which stopped the upload")
                    continue
                status, out = self.guest(f"stty -F {device} -a")
                self.assertEqual(status, 0, out)
                words = out.split()
                self.assertIn("19200", re.findall(r"speed (\d+) baud", out), out)
                for flag in ("cs8", "-parenb", "-cstopb", "-echo", "-icanon", "-isig", "-opost", "-ixon",
                             "-crtscts"):
                    self.assertIn(flag, words, out)

        for driver in PORTS:
            device = self.rig.drivers[driver]["device"]
            with self.subTest(driver=driver, check="released"):
                status, out = self.wait_in_guest(driver, 5)
                self.guest(f"kill -INT $(cat /tmp/{driver}.pid) 2>/dev/null || true")
                self.assertEqual(status, STATUS["EXIT_PORT"], out[-300:])
                self.assertIn("opened the port during the upload; the scanner may have received its bytes.", out)
                status, out = self.guest(f"su nobody -c 'exec 3<>{device}' 2>&1")
                self.assertEqual(status, 0, out)

    # -- another program on the port -----------------------------------------
    def test_a_holder_without_a_lock_makes_update_refuse(self):
        # A scanner that only answers: whatever reaches it came from the PC.
        device = self.rig.drivers["uart"]["device"]
        name = os.path.basename(device)
        self.rig.wire("uart", NORMAL_SIM)
        self.start_in_guest("holder", f"cat {device}")
        status, _ = self.guest("for i in $(seq 100); do ls -l /proc/$(cat /tmp/holder.pid)/fd 2>/dev/null | "
                               f"grep -q {name} && break; usleep 20000; done; "
                               f"ls -l /proc/$(cat /tmp/holder.pid)/fd | grep -q {name}")
        self.assertEqual(status, 0, f"cat did not open {device}")
        status, out = self.guest(f"{TEST_CLI} update --port {device} --yes --skip-test 2>&1")
        self.guest("kill $(cat /tmp/holder.pid)")
        self.assertEqual(status, STATUS["EXIT_PORT"], out)
        self.assertRegex(out, rf"vrt58-dsp-update: cannot open {re.escape(device)}: busy: held by cat \(process \d+\) "
                              r"\(error 16\)")
        lines = self.rig.wire("uart", NORMAL_SIM)
        self.assertEqual(summary_value(lines, "bytes received"), "0", lines[-8:])

    def test_a_root_opener_during_the_upload_stops_it(self):
        # Root gets past TIOCEXCL; the watch on the UART's node sees the open.
        device = self.rig.drivers["uart"]["device"]
        port, _ = PORTS["uart"]
        self.rig.wire("uart", UPDATE_SIM)
        self.start_in_guest("watched", f"{TEST_CLI} update --port {port} --yes --skip-test")
        # 10 % of the image is out about 4 s into the upload.
        self.wait_for_output("watched", "Updating DSP: 10%", 15)
        self.start_in_guest("intruder", f"cat {device}")
        status, out = self.wait_in_guest("watched", 5)
        self.guest("kill $(cat /tmp/intruder.pid)")
        self.assertEqual(status, STATUS["EXIT_PORT"], out[-400:])
        self.assertRegex(out, r"The update did not complete: cat \(process \d+\) opened the port during the "
                              r"upload; the scanner may have received its bytes\.")
        self.assertNotIn(DONE, out)
        lines = self.rig.wire("uart", NORMAL_SIM)
        received = int(summary_value(lines, "bytes received") or "0")
        self.assertLess(received, 6 + image_length() // 2, lines[-8:])

    # -- pulling the adapter out ---------------------------------------------
    def test_unplug_part_way_then_replug(self):
        if "usb" not in PORTS:
            self.skipTest("the adapter's unplugging runs on the x86_64 guest")
        self.rig.wire("usb", UPDATE_SIM)
        self.start_in_guest("unplug", f"{TEST_CLI} update --port COM1 --yes --skip-test")
        self.wait_for_output("unplug", "Updating DSP", 10)
        time.sleep(2)
        pulled = time.monotonic()
        self.rig.monitor(f"device_del {self.rig.usb_ids()[0]}")
        status, out = self.wait_in_guest("unplug", 7)
        took = time.monotonic() - pulled
        print(f"the upload ended {took:.1f} s after the unplug")
        self.assertIsNotNone(status, "still running 7 s after the unplug: " + out[-300:])
        self.assertEqual(status, STATUS["EXIT_LINK_LOST"], out[-300:])
        self.assertIn(STOPPED, out)
        self.assertLess(took, 7)
        # The program is gone and holds nothing.
        _, pids = self.guest(f"pidof {TEST_CLI} || true")
        self.assertEqual(pids.strip(), "")

        self.rig.state["usb_plugged"] = True  # device_del was sent; wire() finishes the unplug
        self.rig.wire("usb", NORMAL_SIM)
        status, out = self.guest(f"{PLACEHOLDER_CLI} test --port COM1 --yes 2>&1")
        self.assertEqual(status, STATUS["EXIT_DONE"], out)
        self.assertIn(BANNER, out)


def main():
    global STATE, IMAGE, UPDATE_SIM
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    STATE, header, IMAGE = sys.argv[1:4]
    read_statuses(header)
    UPDATE_SIM = ["--mode", "update", "--expect", IMAGE]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)


if __name__ == "__main__":
    main()
