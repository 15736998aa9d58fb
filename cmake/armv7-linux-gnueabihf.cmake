# Cross build for the board: 32-bit ARMv7 Cortex-A9, hard float, glibc.
#   scripts/arm-sysroot      # builds our patched libfuse for armhf
#   cmake -S . -B build-armv7 -DCMAKE_TOOLCHAIN_FILE=cmake/armv7-linux-gnueabihf.cmake
# ARM_SYSROOT (cache variable or environment) names that libfuse tree;
# without it, scripts/libfuse is asked for it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ARM_TRIPLET}-g++)

set(ARM_CPU_FLAGS "-mcpu=cortex-a9 -mfpu=neon -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${ARM_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ARM_CPU_FLAGS}")

if(NOT ARM_SYSROOT)
  if(DEFINED ENV{ARM_SYSROOT})
    set(ARM_SYSROOT $ENV{ARM_SYSROOT})
  else()
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/libfuse armhf
      OUTPUT_VARIABLE ARM_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
set(ARM_SYSROOT ${ARM_SYSROOT} CACHE PATH "Our armhf libfuse (scripts/arm-sysroot)")
# try_compile projects re-read this file and need the value too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARM_SYSROOT)

if(NOT EXISTS ${ARM_SYSROOT}/usr/lib/${ARM_TRIPLET}/pkgconfig/fuse.pc)
  message(FATAL_ERROR "No armhf libfuse in ${ARM_SYSROOT}: run scripts/arm-sysroot first")
endif()

# The C library and compiler runtime come with the cross compiler; only
# libfuse lives in ARM_SYSROOT, so it is searched in addition.
set(CMAKE_FIND_ROOT_PATH /usr/${ARM_TRIPLET} ${ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target only, with paths inside the sysroot.
set(ENV{PKG_CONFIG_LIBDIR} ${ARM_SYSROOT}/usr/lib/${ARM_TRIPLET}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ARM_SYSROOT})
unset(ENV{PKG_CONFIG_PATH})
