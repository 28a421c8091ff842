# Helpers shared by every package's CMakeLists.txt.

# Precompiled header for the tests: GoogleTest's header, which every test file includes,
# is parsed once per build instead of once per file. (Loading one costs about a second
# per 100 MB: a header of the C++ library's or JSON's for the libraries saved nothing.)
option(QB_PCH "Precompile GoogleTest's header for the tests" ON)
# The test programs' own files build at -O1, a quarter faster to compile than -O2 where
# they are large; the code they test is in the libraries, built as the program is.
set(QB_TEST_OPT -O1 CACHE STRING "Optimization of the test programs' own files")
if(QB_PCH)
  add_library(qb_pch_test OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_link_libraries(qb_pch_test PRIVATE GTest::gtest)
  target_compile_options(qb_pch_test PRIVATE ${QB_TEST_OPT})
  target_precompile_headers(qb_pch_test PRIVATE <gtest/gtest.h>)
endif()

# qb_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library for internal/<name>; every header, the package's own detail/ ones
# too, is included from internal/ as "<name>/<file>.h" (never bare, so a package file
# can never shadow a system header).
# Sources named *_windows.cpp (or *_windows_test.cpp) build on Windows only,
# *_posix.cpp and *_linux.cpp (and their _test) everywhere else: a system's form of a
# file sits beside the other's.
function(qb_system_sources out)
  set(kept)
  foreach(f ${ARGN})
    if(WIN32 AND f MATCHES "_(posix|linux)(_test)?\\.cpp$")
      continue()
    elseif(NOT WIN32 AND f MATCHES "_windows(_test)?\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(qb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  qb_system_sources(A_SOURCES ${A_SOURCES})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/internal)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# qb_test(name SOURCES ... [DEPS ...])
# A GoogleTest binary; each test case becomes a CTest test. Tests find the repository's
# test data through QB_TESTDATA and the source tree through QB_SOURCE_DIR.
function(qb_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  qb_system_sources(A_SOURCES ${A_SOURCES})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QB_TESTDATA="${PROJECT_SOURCE_DIR}/testdata"
    QB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QB_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_compile_options(${name} PRIVATE ${QB_TEST_OPT})
  if(QB_PCH)
    target_precompile_headers(${name} REUSE_FROM qb_pch_test)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()

# qb_embed(target NAMESPACE ns FILES f1 f2 ...)
# Turns files into byte arrays compiled into `target`. Generates embed_<target>.h with
#   namespace ns { struct EmbeddedFile { std::string_view name, data; };
#                  std::span<const EmbeddedFile> Files(); }
# The names are the paths relative to the current source folder.
function(qb_embed target)
  cmake_parse_arguments(A "" "NAMESPACE;HEADER" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embed_${target})
  set(cpp ${out_dir}/embed_${target}.cpp)
  set(hdr ${out_dir}/${A_HEADER})
  set(abs_files)
  foreach(f ${A_FILES})
    list(APPEND abs_files ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  string(REPLACE ";" "|" files_arg "${A_FILES}")
  add_custom_command(
    OUTPUT ${cpp} ${hdr}
    COMMAND ${CMAKE_COMMAND} -DOUT_CPP=${cpp} -DOUT_HDR=${hdr} -DNS=${A_NAMESPACE}
            -DBASE=${CMAKE_CURRENT_SOURCE_DIR} "-DFILES=${files_arg}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding files into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${cpp})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
