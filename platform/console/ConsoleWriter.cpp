#include "ConsoleWriter.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif

namespace platform::console {

namespace {

// How often a wait for the terminal asks whether to give up.
constexpr auto GIVE_UP_CHECK = std::chrono::milliseconds(50);

struct Entry {
    Stream stream;
    std::string text;
    bool redraw;
};

}  // namespace

struct ConsoleWriter::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry> queue;
    std::optional<Stream> writing;  // the stream of the entry the thread writes now
    bool stop = false;
    std::function<bool()> giveUp;

    bool Idle() const { return queue.empty() && !writing; }
    bool Pending(Stream stream) const
    {
        if (writing == stream) {
            return true;
        }
        for (const Entry& entry : queue) {
            if (entry.stream == stream) {
                return true;
            }
        }
        return false;
    }

    // Waits under `lock` until the queue is out; false when the terminal
    // took nothing for a while and `giveUp` said to stop waiting. A stop
    // asked earlier (the interrupt that the last lines report) gives up
    // only a terminal that is held, not one that is merely behind.
    bool WaitIdle(std::unique_lock<std::mutex>& lock)
    {
        while (!Idle()) {
            if (changed.wait_for(lock, GIVE_UP_CHECK) == std::cv_status::timeout && giveUp && giveUp()) {
                return false;
            }
        }
        return true;
    }

    void Run(Terminal& inner)
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !queue.empty() || stop; });
            if (queue.empty()) {
                return;  // stopped, and everything is out
            }
            Entry entry = std::move(queue.front());
            queue.pop_front();
            writing = entry.stream;
            lock.unlock();
            if (entry.redraw) {
                inner.WriteRedraw(entry.stream, entry.text);
            } else {
                inner.Write(entry.stream, entry.text);
            }
            lock.lock();
            writing.reset();
            changed.notify_all();
        }
    }
};

ConsoleWriter::ConsoleWriter(Terminal& inner) : m_shared(std::make_shared<Shared>()), m_inner(inner)
{
#ifndef _WIN32
    // Signals go to the program's own thread, where they cut a read or a
    // pause short; the new thread inherits a mask that keeps them out. Not
    // the two that a write itself raises: a write from the background
    // (SIGTTOU) and to a pipe without a reader (SIGPIPE) get what the
    // program's dispositions say, as they would on its own thread (a
    // blocked SIGTTOU would let every background write through).
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigdelset(&all, SIGTTOU);
    sigdelset(&all, SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &all, &before);
#endif
    m_thread = std::thread([shared = m_shared, &inner] { shared->Run(inner); });
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
}

ConsoleWriter::~ConsoleWriter()
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    const bool out = m_shared->WaitIdle(lock);
    m_shared->stop = true;
    m_shared->changed.notify_all();
    lock.unlock();
    if (out) {
        m_thread.join();
    } else {
        m_thread.detach();  // held by the terminal: it ends with the process
    }
}

void ConsoleWriter::Write(Stream stream, std::string_view text)
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->queue.push_back({stream, std::string(text), false});
    m_shared->changed.notify_all();
}

void ConsoleWriter::WriteRedraw(Stream stream, std::string_view text)
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    auto& queue = m_shared->queue;
    if (!queue.empty() && queue.back().redraw && queue.back().stream == stream) {
        // Not out yet: the new line takes its place, blanked as far as the
        // one it replaces reached, since that one was to cover the screen.
        std::string& waiting = queue.back().text;
        const std::size_t reach = waiting.size();
        waiting.assign(text);
        if (waiting.size() < reach) {
            waiting.append(reach - waiting.size(), ' ');
        }
    } else {
        queue.push_back({stream, std::string(text), true});
    }
    m_shared->changed.notify_all();
}

std::optional<std::string> ConsoleWriter::ReadLine()
{
    if (!Flush()) {
        return std::nullopt;  // cut short before the prompt was out
    }
    return m_inner.ReadLine();
}

bool ConsoleWriter::WriteFailed(Stream stream) const
{
    if (!Flush()) {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (m_shared->Pending(stream)) {
            return true;
        }
    }
    return m_inner.WriteFailed(stream);
}

void ConsoleWriter::SetGiveUp(std::function<bool()> giveUp)
{
    m_inner.SetGiveUp(giveUp);  // a read of a line asks it too
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->giveUp = std::move(giveUp);
}

bool ConsoleWriter::Flush() const
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    return m_shared->WaitIdle(lock);
}

}  // namespace platform::console
