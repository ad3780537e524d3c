#include "platform/System.h"

#include "PosixCommPorts.h"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <system_error>

namespace platform {

CommPorts& SystemPorts()
{
    return posix::SystemPorts();
}

std::string ExecutableName(const std::string& fallback)
{
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? fallback : exe.stem().string();
}

void ReserveStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            continue;
        }
        // open() gives the lowest free number: this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::close(opened);  // cannot happen while `fd` is free; never leave a stray
        }
    }
}

}  // namespace platform
