// Which devices a build carrying the placeholder image may send it to:
// pseudo-terminal slaves only, by device number.
#include "platform/posix/PosixCommDevice.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

struct Device {
    const char* what;
    mode_t type;
    unsigned major;
    unsigned minor;
    bool simulator;
};

TEST(SimulatorDevice, OnlyPseudoTerminalSlavesByTheirMajorNumber)
{
    const Device devices[] = {
        // Where a scanner's cable really is.
        {"ttyS0, an on-board UART", S_IFCHR, 4, 64, false},
        {"ttyACM0, a USB modem-class adapter", S_IFCHR, 166, 0, false},
        {"ttyUSB0, a USB serial adapter", S_IFCHR, 188, 0, false},
        {"ttyUSB9", S_IFCHR, 188, 9, false},
        {"ttyAMA0, an ARM board's UART", S_IFCHR, 204, 64, false},
        {"rfcomm0, a Bluetooth serial port", S_IFCHR, 216, 0, false},
        // Around the Unix 98 slaves, 136 to 143.
        {"a Unix 98 master (135)", S_IFCHR, 135, 255, false},
        {"the first Unix 98 slave range (136)", S_IFCHR, 136, 0, true},
        {"/dev/pts/4", S_IFCHR, 136, 4, true},
        {"the last Unix 98 slave range (143)", S_IFCHR, 143, 255, true},
        {"just past the slaves (144)", S_IFCHR, 144, 0, false},
        // Around the BSD slaves, 3.
        {"a BSD master (2)", S_IFCHR, 2, 0, false},
        {"a BSD slave (3)", S_IFCHR, 3, 0, true},
        {"tty0, a virtual console (4)", S_IFCHR, 4, 0, false},
        // Other character devices, and a slave's number on what is no device.
        {"/dev/null", S_IFCHR, 1, 3, false},
        {"/dev/ptmx", S_IFCHR, 5, 2, false},
        {"/dev/tty", S_IFCHR, 5, 0, false},
        {"a block device numbered like a slave", S_IFBLK, 136, 0, false},
        {"a regular file", S_IFREG, 136, 0, false},
    };
    for (const Device& d : devices) {
        EXPECT_EQ(platform::posix::IsPseudoTerminalSlaveDevice(d.type | 0660, makedev(d.major, d.minor)),
                  d.simulator)
            << d.what;
    }
}

}  // namespace
