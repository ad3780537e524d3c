#include "Trace.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <pthread.h>
#include <sys/utsname.h>
#endif

namespace platform::trace {

namespace detail {
std::atomic<bool> g_enabled{false};
}

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int FORMAT = 1;

// The writer takes what waits at this pace, or at once when this much
// waits: the caller never wakes it for a single event, so the thread does
// not take the processor from the upload at every chunk.
constexpr auto WRITE_EVERY = std::chrono::milliseconds(250);
constexpr std::size_t WRITE_AT = 64 * 1024;

class FileSink final : public Sink {
public:
    explicit FileSink(std::FILE* file) : m_file(file) {}
    ~FileSink() override { std::fclose(m_file); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool Write(std::string_view lines) override
    {
        return std::fwrite(lines.data(), 1, lines.size(), m_file) == lines.size() && std::fflush(m_file) == 0;
    }

private:
    std::FILE* m_file;
};

// The trace that is on. Lines wait in `pending` for the writer thread, which
// takes them all at once; the caller only appends under the lock.
struct Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::string pending;
    bool writing = false;  // the thread holds a batch that is not out yet
    bool stop = false;
    bool failed = false;   // the sink refused a write: nothing more goes out
    std::uint64_t dropped = 0;
    std::size_t queueBytes = QUEUE_BYTES;
    SteadyClock::time_point start;
    std::int64_t last = 0;  // the last stamp given: stamps never go back
    std::unique_ptr<Sink> sink;
    std::map<std::string, std::uint64_t, std::less<>> counts;

    void CountLocked(std::string_view kind)
    {
        const auto found = counts.find(kind);
        if (found != counts.end()) {
            ++found->second;
        } else {
            counts.emplace(std::string(kind), 1);
        }
    }

    std::int64_t StampLocked()
    {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
        last = std::max<std::int64_t>(last, us);
        return last;
    }

    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait_for(lock, WRITE_EVERY, [this] { return pending.size() >= WRITE_AT || stop; });
            if (pending.empty()) {
                if (stop) {
                    return;  // everything is out
                }
                continue;
            }
            std::string batch;
            batch.swap(pending);
            Sink* const out = failed ? nullptr : sink.get();
            if (out == nullptr) {
                continue;  // nowhere to go: dropped
            }
            writing = true;
            lock.unlock();
            const bool ok = out->Write(batch);
            lock.lock();
            failed = failed || !ok;
            writing = false;
            changed.notify_all();
        }
    }
};

// The trace that is on, or null. A writer lives until the process ends (a
// thread the sink still holds is left running, and a late Record may still
// reach it), so every one started stays listed.
std::atomic<Writer*>& Current()
{
    static std::atomic<Writer*> writer{nullptr};
    return writer;
}

std::vector<Writer*>& Started()
{
    static auto* all = new std::vector<Writer*>;
    return *all;
}

std::mutex& StartMutex()
{
    static std::mutex mutex;
    return mutex;
}

// One event's line: {"t":T,"ev":"KIND",FIELDS}.
void AppendFields(std::string& out, std::initializer_list<Field> fields)
{
    for (const Field& field : fields) {
        out += ",\"";
        out += field.first;
        out += "\":";
        out += field.second;
    }
    out += "}\n";
}

void Append(Writer& writer, std::string_view kind, const std::string& rest, bool force)
{
    std::string head = "{\"t\":";
    const std::lock_guard<std::mutex> lock(writer.mutex);
    writer.CountLocked(kind);
    if (!force && (writer.stop || writer.pending.size() + rest.size() > writer.queueBytes)) {
        ++writer.dropped;
        return;
    }
    head += std::to_string(writer.StampLocked());
    head += ",\"ev\":\"";
    head += kind;
    head += '"';
    writer.pending += head;
    writer.pending += rest;
    if (writer.pending.size() >= WRITE_AT) {
        writer.changed.notify_all();
    }
}

void Launch(std::unique_ptr<Sink> sink, std::initializer_list<Field> header, std::size_t queueBytes)
{
    auto* writer = new Writer;
    Started().push_back(writer);
    writer->sink = std::move(sink);
    writer->queueBytes = queueBytes;
    writer->start = SteadyClock::now();
    std::string rest = ",\"format\":" + std::to_string(FORMAT);
    AppendFields(rest, header);
    Append(*writer, "trace", rest, true);
#ifndef _WIN32
    // Signals are for the program's own thread, where they cut a wait short.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
#endif
    std::thread([writer] { writer->Run(); }).detach();
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
    Current() = writer;
    detail::g_enabled.store(true, std::memory_order_release);
}

}  // namespace

void Record(std::string_view kind, std::initializer_list<Field> fields)
{
    if (!Enabled()) {
        return;
    }
    Writer* writer = Current();
    if (writer == nullptr) {
        return;
    }
    std::string rest;
    AppendFields(rest, fields);
    Append(*writer, kind, rest, false);
}

std::string Start(const std::string& path, std::initializer_list<Field> header)
{
    const std::lock_guard<std::mutex> lock(StartMutex());
    if (Current() != nullptr) {
        return {};
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return std::strerror(errno);
    }
    Launch(std::make_unique<FileSink>(file), header, QUEUE_BYTES);
    return {};
}

void Start(std::unique_ptr<Sink> sink, std::initializer_list<Field> header, std::size_t queueBytes)
{
    const std::lock_guard<std::mutex> lock(StartMutex());
    if (Current() == nullptr) {
        Launch(std::move(sink), header, queueBytes);
    }
}

void Finish(std::initializer_list<Field> fields, std::chrono::milliseconds wait)
{
    const std::lock_guard<std::mutex> startLock(StartMutex());
    Writer* writer = Current();
    if (writer == nullptr) {
        return;
    }
    detail::g_enabled.store(false, std::memory_order_release);
    Current() = nullptr;

    std::string rest;
    AppendFields(rest, fields);
    rest.pop_back();  // "}\n": `dropped` goes last
    rest.pop_back();
    {
        const std::lock_guard<std::mutex> lock(writer->mutex);
        rest += ",\"dropped\":" + std::to_string(writer->dropped) + "}\n";
    }
    Append(*writer, "end", rest, true);

    std::unique_lock<std::mutex> lock(writer->mutex);
    writer->stop = true;
    writer->changed.notify_all();
    const bool out = writer->changed.wait_for(lock, wait, [writer] { return writer->pending.empty() && !writer->writing; });
    if (out) {
        // The thread ends at once; what it owns goes with the file.
        writer->sink.reset();
    }
    // Otherwise the thread and the writer are left to the process's end.
}

std::int64_t Now()
{
    Writer* writer = Enabled() ? Current().load() : nullptr;
    if (writer == nullptr) {
        return 0;
    }
    const std::lock_guard<std::mutex> lock(writer->mutex);
    return writer->StampLocked();
}

std::uint64_t Count(std::string_view kind)
{
    Writer* writer = Enabled() ? Current().load() : nullptr;
    if (writer == nullptr) {
        return 0;
    }
    const std::lock_guard<std::mutex> lock(writer->mutex);
    const auto found = writer->counts.find(kind);
    return found != writer->counts.end() ? found->second : 0;
}

std::uint64_t Dropped()
{
    Writer* writer = Current();
    if (writer == nullptr) {
        return 0;
    }
    const std::lock_guard<std::mutex> lock(writer->mutex);
    return writer->dropped;
}

std::string System()
{
#ifdef _WIN32
    // The version the system itself reports: GetVersionEx answers what the
    // program's manifest allows it to know.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    std::string text = "Windows";
    if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        const auto get = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (get != nullptr && get(&info) == 0) {
            for (const unsigned long part : {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber}) {
                text += text.size() == 7 ? ' ' : '.';  // after "Windows"
                text += std::to_string(part);
            }
        }
    }
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
        return text + " x64";
    case PROCESSOR_ARCHITECTURE_ARM64:
        return text + " arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
        return text + " x86";
    default:
        return text;
    }
#else
    struct utsname name {};
    if (::uname(&name) != 0) {
        return "unknown";
    }
    // Not `nodename`: that is the computer's own name.
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
#endif
}

namespace {

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is
// not a whole, shortest, valid one.
std::size_t Utf8Length(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (c & 0x3F);
    }
    constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < shortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string Str(std::string_view text)
{
    std::string out = "\"";
    char buf[8];
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8Length(text.substr(at));
        const auto u = static_cast<unsigned char>(text[at]);
        if (length == 0) {
            // Not UTF-8: the byte is kept visible, as the terminal shows it.
            std::snprintf(buf, sizeof buf, "\\\\x%02x", u);
            out += buf;
            ++at;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(at, length));
        } else if (u == '"' || u == '\\') {
            out += '\\';
            out += static_cast<char>(u);
        } else if (u < 0x20 || u == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += static_cast<char>(u);
        }
        at += length;
    }
    return out + "\"";
}

std::string Num(long long value)
{
    return std::to_string(value);
}

std::string Bool(bool value)
{
    return value ? "true" : "false";
}

std::string Bytes(const std::uint8_t* data, std::size_t count)
{
    std::string out = "[";
    out.reserve(count * 4 + 2);
    char buf[4];
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            out += ',';
        }
        // Three digits at most; to_string would allocate for each.
        std::uint8_t v = data[i];
        int n = 0;
        if (v >= 100) {
            buf[n++] = static_cast<char>('0' + v / 100);
            v %= 100;
            buf[n++] = static_cast<char>('0' + v / 10);
        } else if (v >= 10) {
            buf[n++] = static_cast<char>('0' + v / 10);
        }
        buf[n++] = static_cast<char>('0' + v % 10);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out + "]";
}

std::string Strs(const std::vector<std::string>& texts)
{
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += Str(texts[i]);
    }
    return out + "]";
}

}  // namespace platform::trace
