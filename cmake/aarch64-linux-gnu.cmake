# Cross build for 64-bit ARM Linux (Raspberry Pi OS 64-bit, Debian arm64)
# with Debian's cross toolchain. Libraries and headers come from the arm64
# packages installed beside the build machine's own through multiarch
# (dpkg --add-architecture arm64), so pkg-config and find_package look in
# the arm64 folders only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} /usr/lib/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${triple}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests and tools built for the target run on this machine through
# qemu-user (binfmt), with the arm64 libraries' own loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)

# wx-config on the PATH describes the build machine's wxWidgets; the arm64
# package installs its own beside it.
set(wxWidgets_CONFIG_EXECUTABLE /usr/lib/${triple}/wx/config/gtk3-unicode-3.2)
