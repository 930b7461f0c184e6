# Cross toolchain for arm64-apple-macos11 on a Linux host: clang, ld64.lld and the libc++
# headers of one LLVM version, against an unpacked macOS SDK. scripts/build-macos passes:
#   VELMORA_MACOS_SYSROOT      the unpacked SDK (headers and .tbd link stubs)
#   VELMORA_LIBCXX_CONFIG_DIR  a directory holding libc++'s __config_site as the macOS
#                              toolchain has it (vendor availability annotations on)
#   VELMORA_LLVM_VERSION       the LLVM version suffix of the tools (19)
# The C++ runtime is the system's /usr/lib/libc++.1.dylib, linked through the SDK's stub.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_SYSTEM_VERSION 20.0)

foreach(var VELMORA_MACOS_SYSROOT VELMORA_LIBCXX_CONFIG_DIR VELMORA_LLVM_VERSION)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "${var} must be set for the macOS cross build")
  endif()
  # Seen again by try_compile projects.
  set(ENV{${var}} "${${var}}")
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     VELMORA_MACOS_SYSROOT VELMORA_LIBCXX_CONFIG_DIR VELMORA_LLVM_VERSION)

set(_llvm /usr/lib/llvm-${VELMORA_LLVM_VERSION})
set(_target arm64-apple-macos11)
set(CMAKE_C_COMPILER /usr/bin/clang-${VELMORA_LLVM_VERSION})
set(CMAKE_CXX_COMPILER /usr/bin/clang++-${VELMORA_LLVM_VERSION})
set(CMAKE_OBJCXX_COMPILER /usr/bin/clang++-${VELMORA_LLVM_VERSION})
set(CMAKE_C_COMPILER_TARGET ${_target})
set(CMAKE_CXX_COMPILER_TARGET ${_target})
set(CMAKE_OBJCXX_COMPILER_TARGET ${_target})
set(CMAKE_AR ${_llvm}/bin/llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_llvm}/bin/llvm-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${_llvm}/bin/llvm-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${_llvm}/bin/llvm-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${_llvm}/bin/llvm-strip CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL ${_llvm}/bin/llvm-install-name-tool CACHE FILEPATH "")
set(CMAKE_LIPO ${_llvm}/bin/llvm-lipo CACHE FILEPATH "")

set(CMAKE_OSX_SYSROOT ${VELMORA_MACOS_SYSROOT})
set(CMAKE_OSX_ARCHITECTURES arm64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)

# libc++ 19's headers with our __config_site first; the SDK's own (older) C++ headers are
# not used. Linking: Apple's ld64.lld and the system libc++ stub instead of libstdc++.
set(_cxx_flags "-nostdinc++ -isystem ${VELMORA_LIBCXX_CONFIG_DIR} -isystem ${_llvm}/include/c++/v1")
set(CMAKE_CXX_FLAGS_INIT "${_cxx_flags}")
set(CMAKE_OBJCXX_FLAGS_INIT "${_cxx_flags}")
# -mlinker-version: the driver then speaks to ld64.lld as to a current ld64
# (-platform_version instead of the old -macosx_version_min).
set(_link_flags "--ld-path=/usr/bin/ld64.lld-${VELMORA_LLVM_VERSION} -mlinker-version=711 -nostdlib++ -lc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link_flags}")

set(CMAKE_FIND_ROOT_PATH ${VELMORA_MACOS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
