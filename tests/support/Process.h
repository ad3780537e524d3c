#pragma once

#include "support/PtyPc.h"
#include "support/Spawn.h"

#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

// A program the integration tests start and talk to through its standard
// streams.
namespace testing_support {

// How a program's standard streams are connected.
enum class Streams {
    Pipes,             // standard input from /dev/null, output and error to pipes
    TerminalIn,        // standard input from a pseudo-terminal the test types into
    TerminalInAndErr,  // ... and standard error to it too; output to a pipe
};

// A program with XDG_CONFIG_HOME pointing at `home`, its standard output and
// error read apart (standard error from the terminal where it goes there).
// Killed with the object if it still runs.
class Process {
public:
    // `closed`: standard descriptors the program starts without.
    Process(const std::string& home, std::vector<std::string> argv, Streams streams = Streams::Pipes,
            const std::vector<int>& closed = {})
    {
        const bool terminal = streams != Streams::Pipes;
        std::vector<std::string> env = EnvironmentWithPortMap(home);
        int in = -1;
        if (terminal) {
            m_typed = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (m_typed < 0 || ::grantpt(m_typed) != 0 || ::unlockpt(m_typed) != 0) {
                return;
            }
            in = ::open(::ptsname(m_typed), O_RDWR | O_NOCTTY | O_CLOEXEC);
        } else {
            in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        int out[2];
        int err[2];
        if (in < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<char*> args = Pointers(argv);
        std::vector<char*> envp = Pointers(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, streams == Streams::TerminalInAndErr ? in : err[1], 2);
        for (const int fd : closed) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
        m_pid = SpawnAsAShellWould(args[0], &actions, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
        ::fcntl(m_out, F_SETFL, O_NONBLOCK);
        ::fcntl(m_err, F_SETFL, O_NONBLOCK);
        if (streams == Streams::TerminalInAndErr) {
            ::close(m_err);
            m_err = ::dup(m_typed);  // what the terminal shows
            ::fcntl(m_err, F_SETFL, O_NONBLOCK);
        }
    }

    ~Process()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (const int fd : {m_out, m_err, m_typed}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Running() const { return m_pid > 0 && !m_status; }
    pid_t Pid() const { return m_pid; }
    // Whether it ended by a signal it did not handle (Wait reports that as
    // 128 plus the signal, as a shell does).
    bool Killed() const { return m_killed; }
    void Signal(int sig) const { ::kill(m_pid, sig); }
    void Type(const std::string& text) const { [[maybe_unused]] auto n = ::write(m_typed, text.data(), text.size()); }

    // The exit status once the program has ended within `ms`.
    std::optional<int> Wait(int ms)
    {
        test::WaitFor(
            [&] {
                Drain();
                int status = 0;
                if (!m_status && m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    m_killed = WIFSIGNALED(status);
                }
                return m_status.has_value();
            },
            ms);
        Drain();
        return m_status;
    }

    // Waits up to `ms` until standard output or error holds `text`.
    bool WaitForText(const std::string& text, int ms)
    {
        return test::WaitFor(
            [&] {
                Drain();
                return m_outText.find(text) != std::string::npos || m_errText.find(text) != std::string::npos;
            },
            ms);
    }

    const std::string& Out() { return Drain(), m_outText; }
    const std::string& Err() { return Drain(), m_errText; }

    // The reader goes away: the program's next writes find no one.
    void CloseOutput()
    {
        Drain();
        for (int* fd : {&m_out, &m_err}) {
            ::close(*fd);
            *fd = -1;
        }
    }

private:
    void Drain()
    {
        if (m_out < 0) {
            return;
        }
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(m_out, buffer, sizeof buffer)) > 0) {
            m_outText.append(buffer, static_cast<std::size_t>(n));
        }
        while ((n = ::read(m_err, buffer, sizeof buffer)) > 0) {
            m_errText.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    int m_typed = -1;  // the terminal's master side
    std::string m_outText;
    std::string m_errText;
    std::optional<int> m_status;
    bool m_killed = false;
};

}  // namespace testing_support
