#include "ComPorts.h"

#ifndef _WIN32
#include "platform/posix/PortWatch.h"
#endif

namespace cli {

std::string PortWatchLimit()
{
#ifdef _WIN32
    return {};  // the system lets one program at a time open a port
#else
    return platform::posix::PortWatchLimit();
#endif
}

}  // namespace cli
