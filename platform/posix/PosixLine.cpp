#include "PosixLine.h"

#include "../Trace.h"

#include <cerrno>
#include <sys/ioctl.h>

namespace platform::posix::line {

namespace {

struct BaudSpeed {
    std::uint32_t baud;
    speed_t speed;
};

constexpr BaudSpeed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

bool SpeedForBaud(std::uint32_t baud, speed_t& speed)
{
    for (const BaudSpeed& entry : kSpeeds) {
        if (entry.baud == baud) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

std::uint32_t BaudForSpeed(speed_t speed)
{
    for (const BaudSpeed& entry : kSpeeds) {
        if (entry.speed == speed) {
            return entry.baud;
        }
    }
    return 0;
}

bool NotSupported(int error)
{
    return error == ENOTTY || error == EINVAL;
}

int SetModemLine(int fd, int line, bool on)
{
    int bits = line;
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 || NotSupported(errno)) {
        return 0;
    }
    return errno;
}

void MakeQuiet(termios& attributes)
{
    attributes.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                                                 IXON | IXOFF | IXANY | IMAXBEL);
    attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
}

std::string SettingsJson(const termios& attributes)
{
    using trace::Bool;
    using trace::Num;
    using trace::Str;
    int bits = 8;
    switch (attributes.c_cflag & CSIZE) {
    case CS5: bits = 5; break;
    case CS6: bits = 6; break;
    case CS7: bits = 7; break;
    default: break;
    }
    const char* parity = (attributes.c_cflag & PARENB) == 0 ? "none"
                         : (attributes.c_cflag & PARODD) != 0 ? "odd"
                                                               : "even";
    return "{\"baud\":" + Num(BaudForSpeed(cfgetospeed(&attributes))) + ",\"bits\":" + Num(bits) +
           ",\"parity\":" + Str(parity) + ",\"stop\":" + Num((attributes.c_cflag & CSTOPB) != 0 ? 2 : 1) +
           ",\"echo\":" + Bool((attributes.c_lflag & ECHO) != 0) +
           ",\"canonical\":" + Bool((attributes.c_lflag & ICANON) != 0) +
           ",\"hupcl\":" + Bool((attributes.c_cflag & HUPCL) != 0) + "}";
}

std::string LinesJson(int lines)
{
    return "{\"dtr\":" + trace::Bool((lines & TIOCM_DTR) != 0) + ",\"rts\":" + trace::Bool((lines & TIOCM_RTS) != 0) +
           "}";
}

}  // namespace platform::posix::line
