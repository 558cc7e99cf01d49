# The Windows build: the same sources, cross-compiled by mingw-w64 into one
# static yarvo.exe and tested under wine. Debian ships none of the project's
# compiled libraries for mingw: the header-only ones are used header-only,
# SHA-256 and random bytes come from BCrypt, and GoogleTest is compiled from
# its source package.

add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
  FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
add_link_options(-static)

# Exactly the header-only libraries, through links in the build directory:
# -I/usr/include would put glibc's headers in front of mingw's.
set(YARVO_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${YARVO_WIN_INCLUDE})
foreach(dir CLI nlohmann tsl toml++ fmt spdlog)
  if(NOT IS_DIRECTORY /usr/include/${dir})
    message(FATAL_ERROR "the Windows build needs the headers in /usr/include/${dir}: run scripts/setup.sh --windows")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${YARVO_WIN_INCLUDE}/${dir} SYMBOLIC)
endforeach()
add_library(yarvo_headers INTERFACE)
target_include_directories(yarvo_headers SYSTEM INTERFACE ${YARVO_WIN_INCLUDE})
# The TOML parser is compiled once, in src/config/tomlimpl.cpp, with TOML 1.1's
# forms on, as in the POSIX build.
target_compile_definitions(yarvo_headers INTERFACE TOML_HEADER_ONLY=0 TOML_ENABLE_UNRELEASED_FEATURES=1)

set(YARVO_WIN_LIBS yarvo_headers bcrypt advapi32 shell32 ole32 ws2_32)

file(GLOB_RECURSE YARVO_BASE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/base/*.cpp)
add_library(yarvo_base STATIC ${YARVO_BASE_SOURCES})
target_include_directories(yarvo_base PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(yarvo_base PUBLIC ${YARVO_WIN_LIBS})

file(GLOB_RECURSE YARVO_JOURNAL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/journal/*.cpp)
add_library(yarvo_journal STATIC ${YARVO_JOURNAL_SOURCES})
target_include_directories(yarvo_journal PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(yarvo_journal PUBLIC yarvo_base)

file(GLOB_RECURSE YARVO_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(REMOVE_ITEM YARVO_CORE_SOURCES ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
add_library(yarvo_core STATIC ${YARVO_CORE_SOURCES} ${YARVO_EMBEDDED_CPP})
target_include_directories(yarvo_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_compile_definitions(yarvo_core PUBLIC YARVO_VERSION="${PROJECT_VERSION}")
target_link_libraries(yarvo_core PUBLIC yarvo_journal)

add_executable(yarvo src/app/main.cpp)
target_link_libraries(yarvo PRIVATE yarvo_core)
target_link_options(yarvo PRIVATE -municode)

# Tests run through wine, in a prefix of this build directory, with no Mono
# or Gecko installer prompts. Wine's background services outlive the program
# that started them: booted here first, with none of the caller's pipes, they
# cannot hold a test's output open after the test has ended.
set(YARVO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(YARVO_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run.sh)
file(WRITE ${YARVO_WINE_RUN} "#!/bin/sh\n"
  "export WINEPREFIX='${YARVO_WINEPREFIX}' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='\n"
  "wineserver -p30\n"
  "wine wineboot </dev/null >/dev/null 2>&1\n"
  "exec wine \"$@\"\n")
file(CHMOD ${YARVO_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)

if(YARVO_BUILD_TESTS)
  enable_testing()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${YARVO_WINE_RUN})
  # GoogleTest and GMock from Debian's source package, with this compiler.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

  # Only tests that need no sshd, bash, git or POSIX process: the
  # platform-independent core, and the Windows cases of the platform layer.
  set(YARVO_WINDOWS_TESTS
    base/duration_test base/jsonstrict_test base/sha256_test base/text_test base/utf8_test
    cli/cli_test run/detect_test project/drift_test helper/embedded_test pool/clock_test
    journal/error_test journal/events_test journal/linefile_test journal/registry_test
    pool/needs_eval_test pool/needs_terms_test pool/needs_test
    pool/pool_choice_rules_test pool/pool_choice_test pool/pool_host_test pool/pool_probe_test
    cli/log_test project/project_translate_test helper/protocol_test sync/randid_test helper/remotesys_test sync/repo_test
    helper/resolve/guarded_test run/run_args_test run/run_test
    pool/status_test sync/sync_rules_test run/translate_test
    support/log_capture)
  list(TRANSFORM YARVO_WINDOWS_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/)
  list(TRANSFORM YARVO_WINDOWS_TESTS APPEND .cpp)
  file(GLOB YARVO_WINDOWS_ONLY_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*_test.cpp)
  add_executable(yarvo_tests ${YARVO_WINDOWS_TESTS} ${YARVO_WINDOWS_ONLY_TESTS})
  target_include_directories(yarvo_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(yarvo_tests PRIVATE yarvo_core gmock gtest_main)
  # The small child the spawn, pipe and lock cases start.
  add_executable(yarvo_test_child ${CMAKE_SOURCE_DIR}/tests/windows/child/test_child.cpp)
  target_link_options(yarvo_test_child PRIVATE -municode)
  target_link_libraries(yarvo_test_child PRIVATE shell32)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/generated/tests/test_paths.hpp CONTENT
"#pragma once
#define YARVO_BINARY \"Z:$<TARGET_FILE:yarvo>\"
#define YARVO_TEST_CHILD \"Z:$<TARGET_FILE:yarvo_test_child>\"
#define YARVO_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\"
#define YARVO_HELPER_SCRIPTS_DIR \"${CMAKE_BINARY_DIR}/scripts\"
")
  target_include_directories(yarvo_tests PRIVATE ${CMAKE_BINARY_DIR}/generated/tests)
  add_dependencies(yarvo_tests yarvo yarvo_test_child)
  # One ctest entry for the whole executable: every wine process costs about
  # a second to start, so one a case would take minutes where one run takes
  # under one. gtest names each failing or skipped case in the output.
  add_test(NAME yarvo_tests_windows COMMAND yarvo_tests --gtest_brief=1)
  set_tests_properties(yarvo_tests_windows PROPERTIES LABELS windows TIMEOUT 600)
endif()
