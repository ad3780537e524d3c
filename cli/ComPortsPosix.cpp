#include "ComPorts.h"

#include "Interrupt.h"
#include "ShownText.h"

#include "platform/posix/NodeOpens.h"
#include "platform/posix/PortHolders.h"
#include "platform/posix/PortNames.h"
#include "platform/posix/PosixCommDevice.h"
#include "platform/posix/SerialLineChecks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace cli {

namespace fs = std::filesystem;

namespace {

constexpr int HIGHEST_COM = 256;

// The ports present, in the order they get numbers.
std::vector<std::string> Present()
{
    return platform::posix::SerialPortsPresent("/dev", "/sys");
}

std::string ReadFirstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether the character device `st` describes is a terminal, told by sysfs
// (or the pseudo-terminal majors) rather than by opening it.
bool IsTerminalDevice(const struct stat& st)
{
    if (!S_ISCHR(st.st_mode)) {
        return false;
    }
    // Pseudo-terminal slaves have no node in sysfs, but are terminals all the same.
    if (platform::posix::IsPseudoTerminalSlaveDevice(st.st_mode, st.st_rdev)) {
        return true;
    }
    const unsigned major = ::major(st.st_rdev);
    std::error_code error;
    const fs::path subsystem = fs::read_symlink(
        "/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(::minor(st.st_rdev)) + "/subsystem", error);
    return !error && subsystem.filename() == "tty";
}

using platform::posix::DeviceHolders;
using platform::posix::HolderSurvey;

// One look at who holds `devices` (by path; those that do not exist are
// left out), cut short by Ctrl+C.
HolderSurvey Survey(const std::vector<std::string>& devices)
{
    std::vector<platform::posix::WatchedDevice> watched;
    for (const std::string& device : devices) {
        struct stat st {};
        if (!device.empty() && ::stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            watched.push_back({device, st.st_rdev});
        }
    }
    platform::posix::HolderSources sources;
    sources.modemManager = false;  // ModemManagerWarning tells of it
    return platform::posix::SurveyHolders(watched, [] { return InterruptRequested(); }, sources);
}

// Why `st` is no serial line by its number alone (this program's own
// terminal, the console, a virtual console, a pseudo-terminal's master);
// empty when it may be one.
std::string NotSerialCause(const struct stat& st)
{
    if (!S_ISCHR(st.st_mode)) {
        return {};
    }
    return platform::posix::NotSerialCause(
        platform::posix::NotSerialByNumber(st.st_rdev, platform::posix::ControllingTerminal()));
}

std::string NameOf(const platform::posix::Holder& holder)
{
    return (holder.name.empty() ? std::string("a process") : holder.name) + " (process " +
           std::to_string(holder.pid) + ")";
}

// Why the open refuses a device these are the holders of; empty when it
// would not.
std::string HeldCause(const DeviceHolders& holders)
{
    if (!holders.processes.empty()) {
        std::string names;
        for (const platform::posix::Holder& holder : holders.processes) {
            names += (names.empty() ? "" : ", ") + NameOf(holder);
        }
        return "busy: held by " + names;
    }
    if (holders.lockFile) {
        return "busy: locked by " + NameOf(*holders.lockFile) + " through " + holders.lockPath;
    }
    if (holders.console) {
        return "busy: it is the system console (/sys/class/tty/console/active)";
    }
    return {};
}

std::string PermissionCause(const struct stat* device)
{
    if (device != nullptr) {
        // Only a group that may both read and write the device is worth
        // joining (a console's group tty may only write to it).
        const bool groupMayUse = (device->st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
        if (const struct group* owner = ::getgrgid(device->st_gid);
            owner != nullptr && device->st_gid != 0 && groupMayUse) {
            const std::string group = owner->gr_name;
            return "permission denied: join the group " + group + " (sudo usermod -aG " + group +
                   " $USER), then log in again";
        }
    }
    return "permission denied: only its owner may open it";
}

// The USB device above a tty in sysfs, if it is on USB.
std::optional<fs::path> UsbDeviceOf(const std::string& ttyName, const std::string& sysRoot)
{
    std::error_code error;
    fs::path at = fs::canonical(fs::path(sysRoot) / "class" / "tty" / ttyName / "device", error);
    for (int up = 0; !error && up < 8 && at.has_relative_path(); ++up, at = at.parent_path()) {
        if (fs::exists(at / "idVendor", error)) {
            return at;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<ComPort> ComPortsOfThisMachine()
{
    const std::string folder = platform::posix::PortMapFolder();
    const std::vector<std::string> present = Present();
    std::vector<ComPort> ports;
    for (int n = 1; n <= HIGHEST_COM; ++n) {
        const std::string link = "com" + std::to_string(n);
        if (const auto pinned = platform::posix::PinnedDevice(n, folder)) {
            if (pinned->empty()) {
                ports.push_back({n, "", "pinned by the link " + link + " in the port map folder, which leads nowhere"});
            } else {
                std::error_code error;
                const fs::path target = fs::canonical(*pinned, error);
                ports.push_back({n, error ? *pinned : target.string(),
                                 "pinned by the link " + link + " in the port map folder"});
            }
        } else if (static_cast<std::size_t>(n) <= present.size()) {
            ports.push_back({n, present[static_cast<std::size_t>(n) - 1],
                             "serial port " + std::to_string(n) + " of " + std::to_string(present.size()) +
                                 " present"});
        }
    }
    return ports;
}

std::string ComPortsNotes(const std::vector<ComPort>& ports)
{
    std::string notes;
    // A pinned number hides the port present that would have had it.
    const std::vector<std::string> present = Present();
    for (std::size_t i = 0; i < present.size(); ++i) {
        bool reachable = false;
        for (const ComPort& port : ports) {
            reachable = reachable || (!port.device.empty() && SameDevice(port.device, present[i]));
        }
        if (!reachable) {
            notes += Shown(present[i]) + " (serial port " + std::to_string(i + 1) + " present) has no COM number: " +
                     (i + 1 > static_cast<std::size_t>(HIGHEST_COM)
                          ? std::string("there are only ") + std::to_string(HIGHEST_COM) + " of them."
                          : "COM" + std::to_string(i + 1) + " is pinned.") +
                     "\n";
        }
    }
    if (present.empty()) {
        notes += "No serial port is present. Is the cable plugged in? 'dmesg | tail' right after\n"
                 "plugging it in shows whether a driver (ftdi_sio, pl2303, cp210x, ch341, cdc_acm)\n"
                 "took it and which /dev/tty* it made; the device is usually in the group dialout.\n";
    }
    const std::string folder = platform::posix::PortMapFolder();
    notes += "COM<n> opens the link com<n> in the port map folder\n  " +
             (folder.empty() ? std::string("(none: no home folder)") : Shown(folder)) +
             "\nwhen there is one, else the n-th serial port present: /dev/ttyACM*, then\n"
             "/dev/ttyUSB*, then other tty devices with a device in sysfs, then /dev/ttyS*\n"
             "with real hardware.\n";
    return notes;
}

std::vector<std::string> PortMapProblems()
{
    const std::string folder = platform::posix::PortMapFolder();
    std::vector<std::string> problems;
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) {
        return problems;
    }
    std::vector<fs::path> entries;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        entries.push_back(entry->path());
    }
    std::ranges::sort(entries);
    for (const fs::path& entry : entries) {
        const std::string name = Shown(entry.filename().string());
        const std::string digits = name.starts_with("com") ? name.substr(3) : std::string();
        const bool numbered = !digits.empty() && digits.size() <= 3 && digits[0] != '0' &&
                              digits.find_first_not_of("0123456789") == std::string::npos &&
                              std::stoi(digits) <= HIGHEST_COM;
        if (!numbered) {
            problems.push_back("the port map entry " + name + " is not com1 to com256: ignored");
            continue;
        }
        struct stat st {};
        if (::stat(entry.c_str(), &st) != 0) {
            problems.push_back("the port map entry " + name + " leads nowhere: COM" + digits + " opens nothing");
        } else if (!IsTerminalDevice(st)) {
            std::error_code linkError;
            const fs::path target = fs::canonical(entry, linkError);
            problems.push_back("the port map entry " + name + " leads to " +
                               Shown(linkError ? entry.string() : target.string()) +
                               ", which is not a serial device");
        }
    }
    return problems;
}

namespace {

// What DetailsOf tells of one device, but who holds it.
PortDetails DetailsWithoutHolders(const std::string& device, bool& terminal)
{
    PortDetails details;
    terminal = false;
    struct stat st {};
    if (device.empty() || ::stat(device.c_str(), &st) != 0) {
        details.state = "missing";
        return details;
    }
    if (!IsTerminalDevice(st)) {
        details.state = "not a serial device";
        return details;
    }
    if (const std::string cause = NotSerialCause(st); !cause.empty()) {
        details.state = cause;  // never opened, nor probed
        return details;
    }
    std::error_code error;
    const std::string ttyName = fs::canonical(device, error).filename().string();
    if (const std::optional<fs::path> usb = UsbDeviceOf(ttyName, "/sys")) {
        details.vendorId = ReadFirstLine(*usb / "idVendor");
        details.productId = ReadFirstLine(*usb / "idProduct");
        details.manufacturer = ReadFirstLine(*usb / "manufacturer");
        details.product = ReadFirstLine(*usb / "product");
        details.serial = ReadFirstLine(*usb / "serial");
    }
    std::vector<fs::path> names;
    for (fs::directory_iterator entry("/dev/serial/by-id", error), end; !error && entry != end;
         entry.increment(error)) {
        names.push_back(entry->path());
    }
    std::ranges::sort(names);
    for (const fs::path& name : names) {
        if (SameDevice(name.string(), device)) {
            details.byId = name.string();
            break;
        }
    }
    if (::access(device.c_str(), R_OK | W_OK) != 0) {
        details.state = errno == EACCES || errno == EPERM ? PermissionCause(&st) : std::strerror(errno);
        return details;
    }
    terminal = true;
    return details;
}

}  // namespace

std::vector<PortDetails> DetailsOf(const std::vector<std::string>& devices)
{
    std::vector<PortDetails> all;
    std::vector<std::string> open;  // those whose holders matter
    for (const std::string& device : devices) {
        bool terminal = false;
        all.push_back(DetailsWithoutHolders(device, terminal));
        open.push_back(terminal ? device : std::string());
    }
    const HolderSurvey survey = Survey(open);
    for (std::size_t i = 0; i < all.size(); ++i) {
        struct stat st {};
        if (open[i].empty() || ::stat(open[i].c_str(), &st) != 0) {
            continue;
        }
        const DeviceHolders& holders = survey.Of(st.st_rdev);
        if (const std::string cause = HeldCause(holders); !cause.empty()) {
            all[i].state = cause;
            const auto& first = !holders.processes.empty() ? holders.processes.front() : holders.lockFile;
            if (first) {
                all[i].holderName = first->name;
                all[i].holderPid = first->pid;
            }
        } else if (survey.someUnseen) {
            all[i].state = ::geteuid() == 0
                               ? "no holder visible (the kernel hides some processes' descriptors, even from root)"
                               : "no holder visible (the processes of other users cannot be seen; as root they can)";
        } else {
            all[i].state = "free";
        }
    }
    return all;
}

std::vector<std::string> RefusalsOf(const std::vector<std::string>& devices)
{
    const HolderSurvey survey = Survey(devices);
    std::vector<std::string> refusals;
    for (const std::string& device : devices) {
        struct stat st {};
        const bool known = ::stat(device.c_str(), &st) == 0;
        std::string cause = known ? NotSerialCause(st) : std::string();
        refusals.push_back(!cause.empty() ? cause : known ? HeldCause(survey.Of(st.st_rdev)) : std::string());
    }
    return refusals;
}

std::string ModemManagerWarning(const std::vector<std::string>& devices)
{
    return ModemManagerWarning(devices, platform::posix::HolderSources{});
}

std::string ModemManagerWarning(const std::vector<std::string>& devices, const platform::posix::HolderSources& sources)
{
    std::vector<std::string> usb;
    for (const std::string& device : devices) {
        std::error_code error;
        const std::string ttyName = fs::canonical(device, error).filename().string();
        if (!error && UsbDeviceOf(ttyName, sources.sys)) {
            usb.push_back(device);
        }
    }
    if (usb.empty() || !platform::posix::SurveyHolders({}, {}, sources).modemManager) {
        return {};
    }
    std::string names;
    for (const std::string& device : usb) {
        names += (names.empty() ? "" : ", ") + Shown(device);
    }
    return "ModemManager is running: it may probe " + names +
           " with AT commands in the middle of the exchange, where no\n"
           "holder can be seen. Stop it for the update (sudo systemctl stop ModemManager), or tag\n"
           "the cable with ID_MM_DEVICE_IGNORE in a udev rule (see README, Troubleshooting).";
}

std::vector<std::string> DevicesToProbe()
{
    std::vector<std::string> devices;
    auto add = [&](const std::string& device) {
        struct stat st {};
        if (device.empty() || ::stat(device.c_str(), &st) != 0 || !IsTerminalDevice(st)) {
            return;  // never a link to something that is not a terminal
        }
        for (const std::string& known : devices) {
            if (SameDevice(known, device)) {
                return;
            }
        }
        devices.push_back(device);
    };
    for (const ComPort& port : ComPortsOfThisMachine()) {
        add(port.device);
    }
    for (const std::string& device : Present()) {
        add(device);
    }
    return devices;
}

std::string OpenFailureCause(const std::string& device, std::uint32_t error)
{
    struct stat st {};
    const bool known = !device.empty() && ::stat(device.c_str(), &st) == 0;
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return device.empty() ? "no device has this number here (see list-ports)" : "not found";
    case ELOOP:
        return "not found: the links lead round in a loop";
    case EBUSY:
    case EWOULDBLOCK: {
        const std::string cause = known ? HeldCause(Survey({device}).Of(st.st_rdev)) : std::string();
        return cause.empty() ? "busy: another program has it open" : cause;
    }
    case EACCES:
    case EPERM:
        return PermissionCause(known ? &st : nullptr);
    case ENOTTY:
    case EISDIR:
        return "not a serial device";
    case platform::posix::NOT_A_SERIAL_LINE: {
        // The number tells all but a line discipline, which only the open
        // descriptor showed.
        const std::string cause = known ? NotSerialCause(st) : std::string();
        return !cause.empty() ? cause : platform::posix::NotSerialCause(platform::posix::NotSerial::Discipline);
    }
    default:
        return std::strerror(static_cast<int>(error));
    }
}

std::string DeviceOfComNumber(int n)
{
    return platform::posix::DeviceForComNumber(n);
}

bool IsDevicePath(const std::string& text)
{
    return text.find('/') != std::string::npos;
}

std::string DevicePathExample()
{
    return "/dev/ttyUSB0";
}

bool SameDevice(const std::string& a, const std::string& b)
{
    // By the device itself: std::filesystem::equivalent declines to compare
    // two device nodes.
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) {
        return false;
    }
    if (S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode)) {
        return first.st_rdev == second.st_rdev;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::unique_ptr<platform::CommDevice> OpenDevicePath(const std::string& devicePath, std::uint32_t& error)
{
    return platform::posix::PosixCommDevice::Open(devicePath, error);
}

std::string PortWatchLimit()
{
    return platform::posix::NodeOpensUnavailable();
}

}  // namespace cli
