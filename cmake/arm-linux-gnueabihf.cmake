# Cross build for the device: 32-bit ARM, hard-float EABI (Debian's armhf).
#
# The compiler is Debian's g++-arm-linux-gnueabihf. Libraries for the target
# (libbz2, zlib) are Debian's multiarch :armhf packages, which live in
# /usr/lib/arm-linux-gnueabihf beside the host's own; the cross compiler
# searches there by itself, and CMAKE_LIBRARY_ARCHITECTURE makes CMake's
# find_* look there and never in /usr/lib/x86_64-linux-gnu.
#
# Target programs run on this machine under qemu-user: CTest, test discovery
# and the tests that start the agent all go through
# CMAKE_CROSSCOMPILING_EMULATOR, so no binfmt_misc registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LUM_FOTA_TARGET_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${LUM_FOTA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LUM_FOTA_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${LUM_FOTA_TARGET_TRIPLE})

# qemu-arm by full path, so that the tests can start it with posix_spawn. The
# target programs are linked statically (see CMakeLists.txt), so it needs no
# -L prefix, which would also redirect every absolute path that the programs
# open to a file of the same name below it.
find_program(LUM_FOTA_QEMU_ARM qemu-arm)
if(LUM_FOTA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUM_FOTA_QEMU_ARM})
endif()

# Everything here is built by one compiler, so GCC's notes that the passing of
# some aggregates changed in GCC 7.1 concern no code of ours.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
