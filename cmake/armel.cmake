# Cross build for the hub: 32-bit ARMv6, soft float (Debian's armel), against
# the libraries that scripts/armel-sysroot unpacks. Test programs run under
# qemu-arm, which loads their libraries from the same sysroot.
#   cmake -S . -B build/armel -DCMAKE_TOOLCHAIN_FILE=cmake/armel.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(ENMIRA_ARMEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-armel/root"
  CACHE PATH "Root of the armel libraries (scripts/armel-sysroot)")
get_filename_component(ENMIRA_ARMEL_SYSROOT "${ENMIRA_ARMEL_SYSROOT}" ABSOLUTE)
# The compiler checks run in projects of their own: they get the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ENMIRA_ARMEL_SYSROOT)
set(CMAKE_SYSROOT "${ENMIRA_ARMEL_SYSROOT}")

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(ENMIRA_ARMEL_FLAGS "-march=armv6 -marm -mfloat-abi=soft")
# Debian builds its armel libstdc++ for ARMv5, where int atomics are not
# always lock-free, so the library has no futex-based waiting. Compiled for
# ARMv6 the headers would pick it (std::future) and fail to link: the headers
# must see the integer atomics the way the library was built. The atomic
# instructions themselves are still ARMv6's own.
string(APPEND ENMIRA_ARMEL_FLAGS " -U__GCC_ATOMIC_INT_LOCK_FREE -D__GCC_ATOMIC_INT_LOCK_FREE=1")
# GCC notes every function whose argument passing changed in GCC 7.1; all the
# code here is built by GCC 12.
string(APPEND ENMIRA_ARMEL_FLAGS " -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${ENMIRA_ARMEL_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ENMIRA_ARMEL_FLAGS}")

# Debian 12's armel has a 32-bit time_t; the project's own code is built with
# 64-bit time and file offsets, so that times past January 2038 work (a
# static_assert in kovobus/util/clock.cpp holds every build to it). The
# sysroot's libraries keep their 32-bit time_t, which is safe as long as no
# interface of theirs that we call passes time_t, off_t, struct timespec,
# struct timeval or struct stat. Checked against every symbol the binary
# imports (nm -D --undefined-only, with the headers of each):
# - libmosquitto, OpenSSL, zlib: no such type (zlib's gz* file
#   functions, which take z_off_t, are not used).
# - libcurl: options are set as long or curl_off_t (64 bits on every target);
#   no time option or curl_getdate is used.
# - spdlog (compiled library) and fmt: the log line and its time are our own
#   (log_msg carries a std::chrono time point); the library's localtime
#   helpers are not called.
# - GoogleTest and Google Benchmark: time in 64-bit counts of milliseconds or
#   in double.
# - libstdc++: its std::chrono clocks return 64-bit counts, but inside read
#   the clock with a 32-bit time_t, so system_clock::now() is wrong after
#   2038: the adapter reads the wall clock itself (kovobus::SystemClock). Its
#   own sleeps likewise take their deadline in a 32-bit time_t (see
#   kovobus::kLongestPlatformWait). Waits on condition variables and timers
#   are inline code, built with 64-bit time.
# glibc's own 32-bit and 64-bit entry points coexist: the binary imports the
# *64 ones (__clock_gettime64, __pthread_cond_clockwait64, __stat64_time64).
add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${ENMIRA_ARMEL_SYSROOT}")

set(ENV{PKG_CONFIG_LIBDIR} "${ENMIRA_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${ENMIRA_ARMEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ENMIRA_ARMEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
