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
  # Debian's RE2 ships no CMake package: the archive or the shared library by name.
  if(VELMORA_STATIC_DEPS AND NOT VELMORA_SANITIZE AND NOT VELMORA_FUZZ)
    find_library(VELMORA_RE2_LIB NAMES libre2.a REQUIRED)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    set(VELMORA_STATIC_ACTIVE ON)
  else()
    find_library(VELMORA_RE2_LIB NAMES re2 REQUIRED)
    set(VELMORA_STATIC_ACTIVE OFF)
  endif()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(velmora::re2 INTERFACE IMPORTED)
  target_link_libraries(velmora::re2 INTERFACE ${VELMORA_RE2_LIB} Threads::Threads)
  add_library(velmora::crypto INTERFACE IMPORTED)
  target_link_libraries(velmora::crypto INTERFACE OpenSSL::Crypto Threads::Threads)
  # OpenSSL 3's interface only: a call deprecated there does not compile.
  target_compile_definitions(velmora::crypto INTERFACE OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED)
endif()

# velmora_library(NAME SOURCES ... [DARWIN ...] [OTHER ...] DEPS ...): the package library
# velmora_NAME; DARWIN sources are built on macOS only, OTHER sources everywhere else.
function(velmora_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DARWIN;OTHER;DEPS" ${ARGN})
  if(APPLE)
    list(APPEND A_SOURCES ${A_DARWIN})
  else()
    list(APPEND A_SOURCES ${A_OTHER})
  endif()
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

# velmora_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with VELMORA_FUZZ,
# and the CTest test fuzz_NAME that runs it for VELMORA_FUZZ_SECONDS from its seeds in
# fuzz/corpus/NAME. New inputs go to a directory of the build, never into the tree.
set(VELMORA_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz test runs")
function(velmora_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${work})
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT EXISTS ${seeds})
    set(seeds "")
  endif()
  add_test(NAME fuzz_${name}
           COMMAND ${name} -max_total_time=${VELMORA_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096
                   ${work} ${seeds})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# The C++ runtime linked into the program on Linux; macOS has its own libc++ in the system.
function(velmora_static_runtime target)
  if(VELMORA_STATIC_ACTIVE AND NOT APPLE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
