#pragma once

#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

namespace testing_support {

// Starts `path` as a shell starts a program: every signal at its default
// and none blocked, so that a signal the test runner ignores (SIGPIPE, say)
// cannot survive exec and hide the program's own handling. The process
// number, or -1 when it could not be started.
inline pid_t SpawnAsAShellWould(const char* path, const posix_spawn_file_actions_t* actions, char* const argv[],
                                char* const envp[])
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, path, actions, &attributes, argv, envp) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// This process's environment with the port map folder set to `home`, for a
// program started with the test's own COM numbers.
inline std::vector<std::string> EnvironmentWithPortMap(const std::string& home)
{
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home};
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string(*e).starts_with("XDG_CONFIG_HOME=")) {
            env.emplace_back(*e);
        }
    }
    return env;
}

// `strings` as the null-ended array exec takes; it points into `strings`.
inline std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace testing_support
