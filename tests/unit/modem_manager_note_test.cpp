// The note that a modem manager may probe a USB adapter during the
// exchange, against a process list and a device tree of the test's own:
// shown when one runs and a USB adapter is among the ports, and only then.
#include "cli/ComPorts.h"
#include "platform/posix/PortHolders.h"
#include "support/PtyPc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(ModemManagerNote, ShownWhenOneRunsAndAUsbAdapterIsAmongThePorts)
{
    test::TempFolder root;
    const fs::path base = root.Path();
    // ttyUSB7 sits under a USB device (idVendor two levels up); ttyS4 does not.
    fs::create_directories(base / "sys/devices/usb1/1-1/1-1:1.0/ttyUSB7");
    std::ofstream(base / "sys/devices/usb1/1-1/idVendor") << "0403\n";
    fs::create_directories(base / "sys/devices/platform/serial8250/tty/ttyS4");
    fs::create_directories(base / "sys/class/tty/ttyUSB7");
    fs::create_directories(base / "sys/class/tty/ttyS4");
    fs::create_directory_symlink(base / "sys/devices/usb1/1-1/1-1:1.0", base / "sys/class/tty/ttyUSB7/device");
    fs::create_directory_symlink(base / "sys/devices/platform/serial8250", base / "sys/class/tty/ttyS4/device");
    fs::create_directories(base / "dev");
    std::ofstream(base / "dev/ttyUSB7").put('\0');
    std::ofstream(base / "dev/ttyS4").put('\0');
    // A name from outside, as a link to the adapter: shown, never obeyed.
    const std::string cable = (base / "dev/cable\x1b[2J").string();
    fs::create_symlink(base / "dev/ttyUSB7", cable);

    struct Case {
        const char* what;
        const char* comm;  // of the one process in the list
        std::vector<std::string> devices;
        std::string named;  // the devices the note names; empty: no note
    };
    const std::vector<Case> cases = {
        {"a modem manager and a USB adapter", "ModemManager", {(base / "dev/ttyS4").string(), cable},
         (base / "dev/cable\\x1b[2J").string()},
        {"a modem manager and no USB adapter", "ModemManager", {(base / "dev/ttyS4").string()}, ""},
        {"a USB adapter and no modem manager", "NetworkManager", {cable}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base / "proc");
        fs::create_directories(base / "proc/4242");
        std::ofstream(base / "proc/4242/comm") << c.comm << "\n";
        platform::posix::HolderSources sources;
        sources.proc = (base / "proc").string();
        sources.sys = (base / "sys").string();
        sources.lockFolders = {};

        const std::string note = cli::ModemManagerWarning(c.devices, sources);
        if (c.named.empty()) {
            EXPECT_EQ(note, "");
        } else {
            EXPECT_EQ(note, "ModemManager is running: it may probe " + c.named +
                                " with AT commands in the middle of the exchange, where no\n"
                                "holder can be seen. Stop it for the update (sudo systemctl stop ModemManager), or "
                                "tag\nthe cable with ID_MM_DEVICE_IGNORE in a udev rule (see README, "
                                "Troubleshooting).");
        }
    }
}

}  // namespace
