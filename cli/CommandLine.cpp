#include "CommandLine.h"

#include "CliArguments.h"
#include "CliSession.h"
#include "ComPorts.h"
#include "ExitStatus.h"
#include "Interrupt.h"
#include "JsonText.h"
#include "PortChoice.h"
#include "PortProbe.h"
#include "ShownText.h"
#include "Steps.h"

#include "app/AppText.h"
#include "firmware/FirmwareImage.h"
#include "platform/Services.h"
#include "platform/Trace.h"
#include "protocol/Protocol.h"
#include "resources/Resources.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace cli {

using platform::console::Stream;
using platform::console::Terminal;
using Command = CliArguments::Command;

namespace {

constexpr const char* PROGRAM = "vrt58-dsp-update";

// A device of list-ports and detect as shown. On Windows it is the
// program's own "\\.\COM<n>", shown as it stands, where escaping its
// backslashes would only make the name unreadable; elsewhere it comes from
// outside (a device folder, a link's target).
std::string ShownDevice(const std::string& device)
{
#ifdef _WIN32
    return device;
#else
    return Shown(device);
#endif
}

std::string DspVersion()
{
    return Format("%d.%d", VersionMajor(g_firmwareImage.version), VersionMinor(g_firmwareImage.version));
}

int Usage(Terminal& terminal, const std::string& message)
{
    // The message quotes what was typed; shown, never obeyed.
    terminal.Write(Stream::Err, Format("%s: %s\nTry '%s --help'.\n", PROGRAM, Shown(message).c_str(), PROGRAM));
    return EXIT_USAGE;
}

// The COM number that opens `device` here, as "COM<n>", or "-".
std::string ComNameOf(const std::string& device, const std::vector<ComPort>& ports)
{
    for (const ComPort& port : ports) {
        if (!port.device.empty() && SameDevice(port.device, device)) {
            return "COM" + std::to_string(port.number);
        }
    }
    return "-";
}

void WarnAboutPortMap(Terminal& terminal)
{
    for (const std::string& problem : PortMapProblems()) {
        terminal.Write(Stream::Err, Format("%s: warning: %s\n", PROGRAM, problem.c_str()));
    }
}

int ListPorts(Terminal& terminal, bool json)
{
    WarnAboutPortMap(terminal);
    const std::vector<ComPort> ports = ComPortsOfThisMachine();
    std::vector<std::string> devices;
    for (const ComPort& port : ports) {
        devices.push_back(port.device);
    }
    const std::vector<PortDetails> details = DetailsOf(devices);
    CheckInterrupt();
    std::string out;
    if (json) {
        out = "[";
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const ComPort& port = ports[i];
            const PortDetails& d = details[i];
            out += std::string(out.size() > 1 ? "," : "") + "\n  {\"port\": \"COM" + std::to_string(port.number) +
                   "\", \"device\": " + (port.device.empty() ? "null" : JsonString(port.device)) +
                   ", \"why\": " + JsonString(port.why) + ", \"state\": " + JsonString(d.state) +
                   ", \"holder\": " +
                   (d.holderPid == 0 ? std::string("null")
                                     : "{\"name\": " + JsonString(d.holderName) +
                                           ", \"pid\": " + std::to_string(d.holderPid) + "}") +
                   ", \"usb\": " +
                   (d.vendorId.empty() ? std::string("null")
                                       : "{\"vendor_id\": " + JsonString(d.vendorId) +
                                             ", \"product_id\": " + JsonString(d.productId) +
                                             ", \"manufacturer\": " + JsonString(d.manufacturer) +
                                             ", \"product\": " + JsonString(d.product) +
                                             ", \"serial\": " + JsonString(d.serial) + "}") +
                   ", \"by_id\": " + (d.byId.empty() ? "null" : JsonString(d.byId)) + "}";
        }
        out += ports.empty() ? "]\n" : "\n]\n";
        terminal.Write(Stream::Out, out);
        return EXIT_DONE;  // a failed write is told on the way out
    }
    if (ports.empty()) {
        out += "No COM number opens a device on this machine.\n";
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const ComPort& port = ports[i];
        out += Format("%-7s %-24s %s\n", ("COM" + std::to_string(port.number)).c_str(),
                      port.device.empty() ? "(no device)" : ShownDevice(port.device).c_str(), port.why.c_str());
        if (port.device.empty()) {
            continue;
        }
        // Further lines of the same port, indented under its device.
        const PortDetails& d = details[i];
        if (!d.vendorId.empty()) {
            std::string usb = "USB " + Shown(d.vendorId) + ":" + Shown(d.productId);
            for (const std::string& part : {d.manufacturer, d.product}) {
                usb += part.empty() ? "" : " " + Shown(part);
            }
            out += Format("        %s%s\n", usb.c_str(), d.serial.empty() ? "" : (", serial " + Shown(d.serial)).c_str());
        }
        if (!d.byId.empty()) {
            out += Format("        pin with: %s\n", Shown(d.byId).c_str());
        }
        out += Format("        %s\n", Shown(d.state).c_str());
    }
    out += '\n';
    out += ComPortsNotes(ports);
    terminal.Write(Stream::Out, out);
    return EXIT_DONE;
}

void WarnAboutModemManager(Terminal& terminal, const std::vector<std::string>& devices)
{
    if (const std::string warning = ModemManagerWarning(devices); !warning.empty()) {
        terminal.Write(Stream::Err, Format("%s: warning: %s\n", PROGRAM, warning.c_str()));
    }
}

int Detect(Terminal& terminal)
{
    WarnAboutPortMap(terminal);
    const std::vector<std::string> devices = DevicesToProbe();
    const std::vector<ComPort> ports = ComPortsOfThisMachine();
    if (devices.empty()) {
        terminal.Write(Stream::Out, "No serial port to probe.\n\n" + ComPortsNotes(ports));
        return EXIT_FAILED;
    }
    // Ports that another program holds are left alone: not opened, not
    // written to, their settings untouched.
    const std::vector<std::string> refusals = RefusalsOf(devices);
    CheckInterrupt();
    WarnAboutModemManager(terminal, devices);
    const std::vector<PortProbe> probes = PortProbe::RunAll(devices, refusals, [] { return InterruptRequested(); });
    CheckInterrupt();
    std::vector<std::string> found;
    bool anyOpened = false;
    bool anyNak = false;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const PortProbe& probe = probes[i];
        const std::string com = ComNameOf(devices[i], ports);
        terminal.Write(Stream::Out,
                       Format("%-24s %-7s %s\n", ShownDevice(devices[i]).c_str(), com.c_str(), probe.Describe().c_str()));
        anyOpened = anyOpened || (probe.found != PortProbe::Found::NotOpened && probe.found != PortProbe::Found::Skipped);
        anyNak = anyNak || probe.found == PortProbe::Found::Nak;
        if (probe.found == PortProbe::Found::Scanner) {
            found.push_back(com != "-" ? com : ShownDevice(devices[i]));
        }
    }
    if (found.empty()) {
        if (!anyOpened) {
            terminal.Write(Stream::Out, "\nNo port could be probed: each is held by another program or does not "
                                        "open (see above).\n");
        } else if (anyNak) {
            terminal.Write(Stream::Out, "\nA scanner answered NAK and gave no version. Turn it off and on again, in "
                                        "its normal mode, and retry.\n");
        } else {
            terminal.Write(Stream::Out, "\nNo scanner answered. Check steps 1 and 2: the cable, and the scanner on "
                                        "in its normal mode.\n");
        }
        return EXIT_FAILED;
    }
    std::string summary = "\nUse --port " + found.front();
    for (std::size_t i = 1; i < found.size(); ++i) {
        summary += " or --port " + found[i];
    }
    terminal.Write(Stream::Out, summary + ".\n");
    return EXIT_DONE;
}

std::string StepsText()
{
    std::string text = "The steps:\n";
    for (int n = FIRST_STEP; n <= LAST_STEP; ++n) {
        text += "  " + Wrapped(std::to_string(n) + ". " + StepText(n), 76, "     ") + "\n";
    }
    return text;
}

const char* CommandUsage(Command command)
{
    switch (command) {
    case Command::Test:
        return "test --port PORT [--yes] [--quiet] [--json]";
    case Command::Update:
        return "update --port PORT [--yes] [--quiet] [--skip-test]";
    case Command::Detect:
        return "detect";
    case Command::ListPorts:
        return "list-ports [--json]";
    case Command::Help:
    case Command::Version:
        break;
    }
    return "help [COMMAND]";
}

std::string CommandAbout(Command command)
{
    switch (command) {
    case Command::Test:
        return "step 3: test the connection and read the scanner's DSP version;\n"
               "whether the update may go ahead, and then steps 4 to 6";
    case Command::Update:
        return "the test, a pause at the terminal for steps 4 to 6, then the\n"
               "upload (step 7); with --skip-test, the upload at once";
    case Command::Detect:
        return "find the scanner: sends the test's enquiry to every free serial port\n"
               "of this computer (and, where a scanner acknowledges it, the version\n"
               "request), all at once, in 1.5 s; ports that other programs hold are\n"
               "skipped; reads and writes nothing else";
    case Command::ListPorts:
        return "what each COM number opens on this machine and why, with the USB\n"
               "identity, the name to pin with, and whether the port is free";
    case Command::Help:
    case Command::Version:
        break;
    }
    return "this text, or a command's own";
}

std::string Indented(const std::string& text, const char* indent)
{
    std::string out = indent;
    for (const char c : text) {
        out += c;
        if (c == '\n') {
            out += indent;
        }
    }
    return out + "\n";
}

std::string OptionsText(std::optional<Command> command)
{
    struct Line {
        std::string text;
        std::vector<Command> commands;
    };
    const std::vector<Line> lines = {
        {"  -p, --port PORT  COM1 to COM256, opened as VRT58DSPUpdater opens it, or a\n"
         "                   device path such as " + DevicePathExample() + "\n",
         {Command::Test, Command::Update}},
        {"  -y, --yes        answer Yes to every question: the start-up warning, and\n"
         "                   whether to upload to a scanner that has this version or\n"
         "                   a newer one\n",
         {Command::Test, Command::Update}},
        {"  -q, --quiet      leave out the start-up warning's text; its question is\n"
         "                   still asked (or answered by --yes)\n",
         {Command::Test, Command::Update}},
        {"      --skip-test  (update) send the image at once to a scanner that is\n"
         "                   already in its DSP update mode after an earlier test\n",
         {Command::Update}},
        {"      --json       (test, list-ports) the result as JSON on standard output;\n"
         "                   the messages go to standard error\n",
         {Command::Test, Command::ListPorts}},
        {"      --trace FILE write a trace of the run to FILE: every byte on the line,\n"
         "                   the port, the texts shown (see README, troubleshooting)\n",
         {}},
        {"  -h, --help       show this text and exit\n", {}},
        {"      --version    show the version and exit\n", {}},
    };
    std::string text;
    for (const Line& line : lines) {
        if (!command || line.commands.empty() ||
            std::find(line.commands.begin(), line.commands.end(), *command) != line.commands.end()) {
            text += line.text;
        }
    }
    return text;
}

std::string ExitStatusText()
{
    return "Exit status:\n"
           "  0    done: the image was sent; (test) the update may go ahead; (detect) a\n"
           "       scanner answered\n"
           "  1    the scanner or the exchange failed (standard error says how), or the\n"
           "       placeholder image was refused; (detect) no scanner answered\n"
           "  2    usage error\n"
           "  3    declined: the start-up warning was answered No, or the input ended\n"
           "       at the pause; nothing was sent\n"
           "  4    the port could not be opened, or another program opened it or changed\n"
           "       its settings during the upload; standard error gives the cause\n"
           "  5    the link was lost part way through the upload, or the computer went to\n"
           "       sleep during it\n"
           "  6    already up to date: the scanner holds this version or a newer one\n"
           "       and the update is not going ahead; nothing was sent\n"
           "  7    standard output could not be written, or the terminal hung up during\n"
           "       the upload (the image went out to its end)\n"
           "  130  interrupted by Ctrl+C (SIGINT); the port was closed\n"
           "  131  stopped by Ctrl+\\ (SIGQUIT); the port was closed\n"
           "  143  ended by SIGTERM; the port was closed\n";
}

}  // namespace

std::string HelpText()
{
    std::string text =
        "Usage: vrt58-dsp-update COMMAND [OPTION]...\n"
        "Installs DSP firmware " + DspVersion() + ", which it carries, into a VRT-58 scanner over the\n"
        "scanner's programming cable: the TEST and UPDATE of VRT58DSPUpdater at the\n"
        "console, with the same messages.\n"
        "\n"
        "Commands:\n";
    for (const Command command : {Command::Test, Command::Update, Command::Detect, Command::ListPorts,
                                  Command::Help}) {
        text += std::string("  ") + CommandUsage(command) + "\n" + Indented(CommandAbout(command), "      ");
    }
    text += "\nOptions (anywhere on the line; -- ends them):\n" + OptionsText(std::nullopt) + "\n" + StepsText() +
            "\n"
            "The start-up warning and every question go to standard error, followed by\n"
            "a [y/N] prompt: --yes answers Yes; at a terminal you answer; otherwise the\n"
            "answer is No. test answers the warning itself: it only reads the scanner's\n"
            "version. update pauses at the terminal (Enter) while you carry out steps 4\n"
            "to 6; without a terminal on standard input it refuses to start unless\n"
            "--skip-test is given: a script runs test, has steps 4 to 6 carried out,\n"
            "then runs update --skip-test --yes (without --yes the answer is No: 3).\n"
            "\n"
            "Ctrl+C (SIGINT), Ctrl+\\ (SIGQUIT) and SIGTERM stop at the next step, also\n"
            "during the upload and while the terminal holds the output, and close the\n"
            "port (status 130, 131, 143). Once the image has started to go out,\n"
            "nothing else stops or holds it: Ctrl+Z (SIGTSTP) is answered with a line\n"
            "and it goes on, as it does on a write from the background (SIGTTOU); a\n"
            "hang-up (SIGHUP, a closed remote connection) lets it finish with the\n"
            "output dropped (status 7); a terminal that takes no output (Ctrl+S) or a\n"
            "reader that stops reading hold only the output. Before the image starts,\n"
            "a hang-up ends the program (129).\n"
            "\n" +
#ifdef _WIN32
            "While the image goes out, the computer is kept awake. On your desktop an\n"
            "\"Updating DSP\" window shows the upload, and Windows holds off a sign-out,\n"
            "restart or shutdown for it, listing it on its shutdown screen with the\n"
            "reason \"Updating the scanner's DSP firmware\": choose Cancel there. Where\n"
            "no window can be seen (SSH, a service, a Remote Desktop session) nothing\n"
            "is held off. When the session ends all the same, or the computer sleeps,\n"
            "the port is closed first, and the scanner holds part of the image.\n"
            "\n" +
#endif
            ExitStatusText();
    return text;
}

std::string HelpText(Command command)
{
    if (command == Command::Help || command == Command::Version) {
        return HelpText();
    }
    std::string text = std::string("Usage: vrt58-dsp-update ") + CommandUsage(command) + "\n" +
                       Indented(CommandAbout(command), "") + "\n";
    text += "Options:\n";
    text += OptionsText(command);
    if (command == Command::Test || command == Command::Update) {
        text += '\n';
        text += StepsText();
    }
    return text + "\nvrt58-dsp-update --help shows every command and the exit statuses.\n";
}

std::string VersionText()
{
    const auto& version = resources::VersionResource();
    std::string text = Format("%s %d.%d.%d.%d\n%.*s, command-line front end\nDSP firmware %s", PROGRAM,
                              version.productVersion[0], version.productVersion[1], version.productVersion[2],
                              version.productVersion[3], static_cast<int>(version.productName.size()),
                              version.productName.data(), DspVersion().c_str());
    if (g_firmwareIsPlaceholder) {
        text += ", a PLACEHOLDER image: it is sent only to the scanner\n"
                "simulator (see firmware/README.md of the source)";
    } else if (g_firmwareIsTestImage) {
        text += ", a TEST IMAGE of the driver tests: never for a real\n"
                "scanner";
    }
    return text + "\n";
}

namespace {

// The driver bound to `device`, where the system tells.
std::string DriverOf(const std::string& device)
{
#ifdef _WIN32
    (void)device;
    return {};
#else
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path tty = fs::canonical(device, error);
    if (error) {
        return {};
    }
    const fs::path driver = fs::read_symlink(fs::path("/sys/class/tty") / tty.filename() / "device" / "driver", error);
    return error ? std::string() : driver.filename().string();
#endif
}

// The holders as the command line saw them before the open, for a trace
// whose serial backend does not say what its own survey found.
struct HoldersSeen {
    std::string device;
    PortDetails details;
};

// The port in the trace: as given, what it leads to and why, and the
// device's identity (looked at from outside: nothing is opened). Returns
// what it saw of the holders.
HoldersSeen RecordPort(const std::string& given, const PortChoice& port, const std::string& numbering)
{
    namespace trace = platform::trace;
    std::string device = port.devicePath;
    std::string why;
    if (device.empty()) {
        // The device the number leads to, not the link that pins it: the
        // link's path names the user's home.
        why = "no device has this number here";
        for (const ComPort& entry : ComPortsOfThisMachine()) {
            if (entry.number == port.comNumber) {
                device = entry.device;
                why = entry.why;
            }
        }
    } else {
        why = "a device path; " + numbering;
    }
    const PortDetails details = DetailsOf({device}).front();
    trace::Record("port", {{"given", trace::Str(given)},
                           {"com", trace::Str("COM" + std::to_string(port.comNumber))},
                           {"device", trace::Str(device)},
                           {"why", trace::Str(why)},
                           {"vendor_id", trace::Str(details.vendorId)},
                           {"product_id", trace::Str(details.productId)},
                           {"manufacturer", trace::Str(details.manufacturer)},
                           {"product", trace::Str(details.product)},
                           {"serial", trace::Str(details.serial)},
                           {"driver", trace::Str(DriverOf(device))}});
    return {device, details};
}

// The ports of a traced run: the first open is followed by the holders the
// command line saw, unless the backend's open recorded its own survey.
class TracedPorts final : public platform::CommPorts {
public:
    TracedPorts(platform::CommPorts& inner, std::optional<HoldersSeen> seen) : m_inner(inner), m_seen(std::move(seen))
    {
    }

    std::unique_ptr<platform::CommDevice> Open(const std::string& path, std::uint32_t& error) override
    {
        namespace trace = platform::trace;
        const std::uint64_t surveys = trace::Count("holders");
        auto device = m_inner.Open(path, error);
        if (m_seen && trace::Count("holders") == surveys) {
            const PortDetails& d = m_seen->details;
            // Where the command line cannot look (Windows), the system itself
            // refuses a port that another program has open.
            const std::string result =
                !d.state.empty() ? d.state : "not looked at: the system refuses a port that another program has open";
            trace::Record("holders", {{"device", trace::Str(m_seen->device)},
                                      {"result", trace::Str(result)},
                                      {"holder", d.holderPid != 0 ? trace::Str(d.holderName) : std::string("null")},
                                      {"pid", d.holderPid != 0 ? trace::Num(d.holderPid) : std::string("null")}});
        }
        m_seen.reset();
        return device;
    }

private:
    platform::CommPorts& m_inner;
    std::optional<HoldersSeen> m_seen;
};

int Run(const CliArguments& parsed, Terminal& terminal)
{
    switch (parsed.command) {
    case Command::Help:
        terminal.Write(Stream::Out, parsed.helpFor ? HelpText(*parsed.helpFor) : HelpText());
        return EXIT_DONE;
    case Command::Version:
        terminal.Write(Stream::Out, VersionText());
        return EXIT_DONE;
    case Command::ListPorts:
        return ListPorts(terminal, parsed.json);
    case Command::Detect:
        return Detect(terminal);
    case Command::Test:
    case Command::Update:
        break;
    }

    // The pause for steps 4 to 6 needs someone to press Enter; without a
    // terminal update would only fail two seconds into the sync wait.
    if (parsed.command == Command::Update && !parsed.skipTest && !terminal.IsTerminal(Stream::In)) {
        return Usage(terminal, "update pauses for steps 4 to 6 until Enter is pressed, and standard input is not "
                               "a terminal: run test, carry out steps 4 to 6, then update --skip-test --yes");
    }

    terminal.Write(Stream::Err, PlaceholderNotice());
    PortChoice port = *parsed.port;
    std::string numbering;
    if (!port.devicePath.empty()) {
        numbering = port.NumberDevicePath(ComPortsOfThisMachine());
        terminal.Write(Stream::Err, Format("%s: %s\n", PROGRAM, Shown(numbering).c_str()));
    }
    std::optional<HoldersSeen> seen;
    if (platform::trace::Enabled()) {
        seen = RecordPort(parsed.portText, port, numbering);
    }
    WarnAboutModemManager(terminal,
                          {port.devicePath.empty() ? DeviceOfComNumber(port.comNumber) : port.devicePath});
    // Once, as the upload starts: what the watch over the port cannot see.
    if (const std::string limit = parsed.command == Command::Update ? PortWatchLimit() : std::string();
        !limit.empty()) {
        terminal.Write(Stream::Err, Format("%s: warning: %s, so a program that opens the port during the upload "
                                           "goes unnoticed; a change of its settings is still noticed.\n",
                                           PROGRAM, limit.c_str()));
    }

    // The dialog's clock and ports, with Ctrl+C noticed at every tick and a
    // device path reached through its COM number.
    InterruptibleClock clock(platform::CurrentClock());
    ChosenPorts ports(platform::CurrentPorts(), port);
    TracedPorts traced(ports, std::move(seen));
    platform::ScopedServices services(clock, platform::trace::Enabled() ? static_cast<platform::CommPorts&>(traced)
                                                                        : static_cast<platform::CommPorts&>(ports));

    CliSession::Options options;
    options.update = parsed.command == Command::Update;
    options.comNumber = port.comNumber;
    options.portName = port.Name();
    options.yes = parsed.yes;
    options.skipTest = parsed.skipTest;
    options.quiet = parsed.quiet;
    options.json = parsed.json;
    options.openFailure = [&ports, &port] {
        const std::uint32_t error = ports.LastOpenError();
        if (error == 0) {
            return std::string();
        }
        std::string name = port.Name();
        std::string device = port.devicePath;
        if (device.empty()) {
            device = DeviceOfComNumber(port.comNumber);
            name += device.empty() ? "" : " (" + device + ")";
        }
        return Format("%s: cannot open %s: %s (error %u)", PROGRAM, Shown(name).c_str(),
                      Shown(OpenFailureCause(device, error)).c_str(), error);
    };
    CliSession session(terminal, options);
    clock.OnRedraw([&session] { session.RedrawProgress(); });
    clock.OnPause([&session] { session.RefusePause(); });
    return session.Run();
}

}  // namespace

namespace {

// The terminal of a traced run: what is shown is kept for the trace's end.
class TracedTerminal final : public Terminal {
public:
    explicit TracedTerminal(Terminal& inner) : m_inner(inner) {}

    void Write(Stream stream, std::string_view text) override
    {
        Keep(text);
        m_inner.Write(stream, text);
    }
    void WriteRedraw(Stream stream, std::string_view text) override
    {
        Keep(text);
        m_inner.WriteRedraw(stream, text);
    }
    bool IsTerminal(Stream stream) const override { return m_inner.IsTerminal(stream); }
    std::optional<std::string> ReadLine() override { return m_inner.ReadLine(); }
    int Columns() const override { return m_inner.Columns(); }
    bool WriteFailed(Stream stream) const override { return m_inner.WriteFailed(stream); }
    void SetGiveUp(std::function<bool()> giveUp) override { m_inner.SetGiveUp(std::move(giveUp)); }
    bool Flush() const override { return m_inner.Flush(); }

    std::vector<std::string> Texts() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }

private:
    void Keep(std::string_view text)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.emplace_back(text);
    }

    Terminal& m_inner;
    mutable std::mutex m_mutex;  // a power warning may come from another thread
    std::vector<std::string> m_texts;
};

// The command line as the trace holds it: the trace file's own path is cut
// to its name, which is all the trace needs to say of the computer's
// folders.
std::vector<std::string> TracedArgs(const std::vector<std::string>& args)
{
    std::vector<std::string> out;
    bool value = false;
    bool optionsEnded = false;
    for (const std::string& arg : args) {
        const auto name = [](const std::string& path) { return std::filesystem::path(path).filename().string(); };
        if (value) {
            out.push_back(name(arg));
        } else if (!optionsEnded && arg.starts_with("--trace=")) {
            out.push_back("--trace=" + name(arg.substr(8)));
        } else {
            out.push_back(arg);
        }
        value = !value && !optionsEnded && arg == "--trace";
        optionsEnded = optionsEnded || arg == "--";
    }
    return out;
}

// What an exit status means, for the trace's end.
std::string StatusCause(int status)
{
    switch (status) {
    case EXIT_DONE:
        return "done";
    case EXIT_FAILED:
        return "the scanner or the exchange failed";
    case EXIT_USAGE:
        return "usage error";
    case EXIT_DECLINED:
        return "declined: nothing was sent";
    case EXIT_PORT:
        return "the port could not be opened";
    case EXIT_LINK_LOST:
        return "the link was lost part way through the upload";
    case EXIT_UP_TO_DATE:
        return "already up to date: nothing was sent";
    case EXIT_OUTPUT:
        return "standard output could not be written";
    default:
        break;
    }
    return status > EXIT_SIGNAL_BASE ? "ended by signal " + std::to_string(status - EXIT_SIGNAL_BASE)
                                     : "status " + std::to_string(status);
}

// `texts` with the user's own folders named by their variables: the trace
// names no folder of the computer (list-ports shows the port map folder,
// which lives in the home folder).
std::vector<std::string> WithoutFolders(std::vector<std::string> texts)
{
#ifdef _WIN32
    const std::pair<const char*, const char*> folders[] = {{"USERPROFILE", "%USERPROFILE%"}};
#else
    const std::pair<const char*, const char*> folders[] = {{"XDG_CONFIG_HOME", "$XDG_CONFIG_HOME"}, {"HOME", "~"}};
#endif
    for (const auto& [variable, name] : folders) {
        const char* value = std::getenv(variable);
        const std::string folder = value != nullptr ? value : "";
        if (folder.size() < 2) {
            continue;  // "/" or nothing: no folder of the user's
        }
        for (std::string& text : texts) {
            for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at)) {
                text.replace(at, folder.size(), name);
                at += std::string_view(name).size();
            }
        }
    }
    return texts;
}

int RunParsed(const std::optional<CliArguments>& parsed, const std::string& error, Terminal& terminal);

// The terminal of the traced run under way, if one is.
std::atomic<TracedTerminal*> g_traced{nullptr};

}  // namespace

Terminal& ShownThrough(Terminal& terminal)
{
    TracedTerminal* traced = g_traced.load();
    return traced != nullptr ? *traced : terminal;
}

int RunCommandLine(const std::vector<std::string>& args, Terminal& terminal)
{
    // A terminal that takes no output (Ctrl+S) or a reader that stops
    // reading holds only the writer: Ctrl+C and SIGTERM still end every
    // command, the usage error and --help included.
    terminal.SetGiveUp([] { return InterruptRequested(); });
    std::string error;
    const std::optional<CliArguments> parsed = CliArguments::Parse(args, error);
    if (!parsed || parsed->traceFile.empty()) {
        return RunParsed(parsed, error, terminal);
    }
    // The trace starts before anything else happens, the port's open
    // included: a file that cannot be made is a usage error.
    namespace trace = platform::trace;
    const auto& version = resources::VersionResource().productVersion;
    const std::string cause =
        trace::Start(parsed->traceFile,
                     {{"program", trace::Str(PROGRAM)},
                      {"version", trace::Str(Format("%d.%d.%d.%d", version[0], version[1], version[2], version[3]))},
                      {"firmware", trace::Str(DspVersion() + (g_firmwareIsPlaceholder ? " (placeholder)"
                                                              : g_firmwareIsTestImage ? " (test image)"
                                                                                      : ""))},
                      {"system", trace::Str(trace::System())},
                      {"args", trace::Strs(TracedArgs(args))}});
    if (!cause.empty()) {
        return Usage(terminal, "cannot create the trace file '" + parsed->traceFile + "': " + cause);
    }
    TracedTerminal traced(terminal);
    g_traced.store(&traced);
    const int status = RunParsed(parsed, error, traced);
    g_traced.store(nullptr);
    trace::Finish({{"status", trace::Num(status)},
                   {"cause", trace::Str(StatusCause(status))},
                   {"texts", trace::Strs(WithoutFolders(traced.Texts()))}});
    return status;
}

namespace {

int RunParsed(const std::optional<CliArguments>& parsed, const std::string& error, Terminal& terminal)
{
    int status = EXIT_DONE;
    try {
        status = parsed ? Run(*parsed, terminal) : Usage(terminal, error);
    } catch (const Interrupted&) {
        // Between ports of detect: nothing is open.
        status = EXIT_SIGNAL_BASE + InterruptSignal();
    }
    if (!terminal.Flush()) {
        // Given up on a held terminal: the signal that gave it up ends the
        // program, with what it said still waiting.
        return EXIT_SIGNAL_BASE + InterruptSignal();
    }
    // Work that was done but could not be told is not a success to a script.
    if (status == EXIT_DONE && terminal.WriteFailed(Stream::Out)) {
        terminal.Write(Stream::Err, Format("%s: standard output could not be written\n", PROGRAM));
        return EXIT_OUTPUT;
    }
    return status;
}

}  // namespace

}  // namespace cli
