# Helpers shared by the package directories.

find_package(Threads REQUIRED)

# Third-party libraries. With VELMORA_STATIC_DEPS the archives are linked, so the root
# helper loads no shared code beyond the C library from places a user might write to.
# On macOS RE2 is a static archive of our own build (VELMORA_RE2_ROOT, or wherever
# find_package finds its CMake package) and SHA-256 is the system's CommonCrypto, part of
# libSystem: the program loads nothing but libSystem and libc++.
set(VELMORA_RE2_ROOT "" CACHE PATH "Install prefix of RE2's CMake package (macOS)")
if(APPLE)
  if(VELMORA_RE2_ROOT)
    find_package(re2 CONFIG REQUIRED PATHS ${VELMORA_RE2_ROOT} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  else()
    find_package(re2 CONFIG REQUIRED)
  endif()
  add_library(velmora::re2 INTERFACE IMPORTED)
  target_link_libraries(velmora::re2 INTERFACE re2::re2 Threads::Threads)
  add_library(velmora::crypto INTERFACE IMPORTED)
  set(VELMORA_STATIC_ACTIVE OFF)
else()
  if(VELMORA_STATIC_DEPS AND NOT VELMORA_SANITIZE AND NOT VELMORA_FUZZ)
    find_library(VELMORA_RE2_LIB NAMES libre2.a REQUIRED)
    find_library(VELMORA_CRYPTO_LIB NAMES libcrypto.a REQUIRED)
    set(VELMORA_STATIC_ACTIVE ON)
  else()
    find_library(VELMORA_RE2_LIB NAMES re2 REQUIRED)
    find_library(VELMORA_CRYPTO_LIB NAMES crypto REQUIRED)
    set(VELMORA_STATIC_ACTIVE OFF)
  endif()
  add_library(velmora::re2 INTERFACE IMPORTED)
  target_link_libraries(velmora::re2 INTERFACE ${VELMORA_RE2_LIB} Threads::Threads)
  add_library(velmora::crypto INTERFACE IMPORTED)
  target_link_libraries(velmora::crypto INTERFACE ${VELMORA_CRYPTO_LIB} ${CMAKE_DL_LIBS} Threads::Threads)
endif()

# velmora_library(NAME SOURCES ... DEPS ...): the package library velmora_NAME.
function(velmora_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velmora_${name} STATIC ${A_SOURCES})
  target_include_directories(velmora_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(velmora_${name} PUBLIC ${A_DEPS})
endfunction()

# velmora_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): a GoogleTest binary run by CTest.
function(velmora_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
                       ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORA_HELPER_BIN=$<TARGET_FILE:velmora-vpn-helper>")
endfunction()

# velmora_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with VELMORA_FUZZ.
function(velmora_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# The C++ runtime linked into the program on Linux; macOS has its own libc++ in the system.
function(velmora_static_runtime target)
  if(VELMORA_STATIC_ACTIVE AND NOT APPLE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
