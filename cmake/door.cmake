# Shared build settings: warnings as errors for our code, optional sanitizers.
add_library(door_warnings INTERFACE)
target_compile_options(door_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wconversion -Wno-sign-conversion
  -Wformat=2 -Wnull-dereference -Wimplicit-fallthrough)

# 64-bit time_t and file offsets on every architecture (armhf's default time_t is 32-bit and
# ends in 2038; glibc takes _TIME_BITS only together with _FILE_OFFSET_BITS).
add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)

if(DOOR_SANITIZE)
  add_compile_options(-fsanitize=${DOOR_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${DOOR_SANITIZERS})
endif()

# Hardening of every build that ships or is tested as it ships (the normal and the cross builds):
# stack protector, checked libc calls (FORTIFY, which needs optimisation: not in Debug) and a
# read-only relocation table resolved at start (RELRO, BIND_NOW). Not with the sanitizers or
# libFuzzer, whose run-times replace the checked calls and the stack checks. Debian's own
# compilers may define _FORTIFY_SOURCE already: it is undefined first.
if(NOT DOOR_SANITIZE AND NOT DOOR_FUZZ)
  add_compile_options(-fstack-protector-strong
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro,-z,now)
endif()

# Every object instrumented for libFuzzer's coverage; the fuzz executables link libFuzzer.
if(DOOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DOOR_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# door_library(NAME SOURCES... [LINK libs...])
# One static library per directory of the system. Headers are included by their path from the
# source root ("reader/bus/reader_bus.h"): each library exports that root, so a target gets it,
# and the libraries it names, through target_link_libraries alone.
function(door_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE door_warnings)
endfunction()

# door_test(NAME SOURCES... LINK libs...)
# A GoogleTest executable registered with CTest, one CTest entry per test case.
function(door_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main GTest::gmock door_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
