// bench-detect [PORTS]: times `vrt58-dsp-update detect` over one line where
// nothing answers, then over PORTS such lines (default 32), each a
// pseudo-terminal this program serves in a port map folder of its own, and
// prints both wall times and "ratio <many/one>". Probes that ran one after
// another would give a ratio near PORTS; probes at once, near 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// `count` silent lines linked as com1..com<count> in `home`'s port map.
std::vector<int> SilentLines(const fs::path& home, int count)
{
    const fs::path folder = home / "vrt58-dsp-updater" / "ports";
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<int> masters;
    for (int n = 1; n <= count; ++n) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            std::fprintf(stderr, "bench-detect: no pseudo-terminal\n");
            std::exit(1);
        }
        fs::create_symlink(::ptsname(master), folder / ("com" + std::to_string(n)));
        masters.push_back(master);
    }
    return masters;
}

// The wall time of one detect run, in milliseconds.
double TimeDetect(const std::string& cli, const fs::path& home)
{
    const std::string config = "XDG_CONFIG_HOME=" + home.string();
    std::vector<std::string> env = {config};
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string(*e).starts_with("XDG_CONFIG_HOME=")) {
            env.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = cli;
    std::string command = "detect";
    char* argv[] = {program.data(), command.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) {
        std::fprintf(stderr, "bench-detect: cannot start %s\n", cli.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::waitpid(pid, nullptr, 0);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int many = argc > 1 ? std::atoi(argv[1]) : 32;
    const std::string cli = std::string(VRT_BUILD_DIR) + "/vrt58-dsp-update";
    char folder[] = "/tmp/bench-detect-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return 1;
    }
    const fs::path home = folder;

    std::vector<int> lines = SilentLines(home, 1);
    const double one = TimeDetect(cli, home);
    for (const int fd : lines) {
        ::close(fd);
    }
    lines = SilentLines(home, many);
    const double all = TimeDetect(cli, home);
    for (const int fd : lines) {
        ::close(fd);
    }
    fs::remove_all(home);

    std::printf("detect over 1 silent port: %.0f ms\n", one);
    std::printf("detect over %d silent ports: %.0f ms\n", many, all);
    std::printf("ratio %.3f\n", all / one);
    return 0;
}
