# The system's libraries as the imported targets the packages link, each one able to
# link either Debian's shared library or its static archive: a program marked with
# qb_link_static() gets the archives, every other program (the tests, the benchmarks)
# the shared libraries.
#
# Why: every shared library costs the program's start its mapping, its symbol lookups
# and the copy-on-write pages of its relocations; on a virtual machine those page
# faults dominate, and the agent's first answer waits on them. The archives bring only
# the code the program uses. The tests keep the shared libraries, whose links are
# quicker.
#
# The targets are made before the find_package() and pkg_check_modules() calls, which
# then find the packages and leave the targets as they are.
option(QB_STATIC_DEPS "Link the program itself with the system's static archives" ON)
if(QB_SANITIZE)
  # The sanitizers' runtimes want the shared C++ library.
  set(QB_STATIC_DEPS OFF)
endif()

# qb_system_lib(<target> SHARED <file>... [STATIC <file>...] [DEPS <item>...])
# <target> links the shared files, or the static ones (when every one exists) in a
# program marked static; DEPS come after either. Files are found under the system's
# library folders; SHARED ones are required.
function(qb_system_lib name)
  cmake_parse_arguments(A "" "" "SHARED;STATIC;DEPS" ${ARGN})
  set(shared)
  foreach(f ${A_SHARED})
    string(MAKE_C_IDENTIFIER "QB_LIB_${f}" var)
    find_library(${var} NAMES ${f})
    if(NOT ${var})
      message(FATAL_ERROR "${f} not found (scripts/install-deps installs the packages)")
    endif()
    list(APPEND shared ${${var}})
  endforeach()
  set(static)
  foreach(f ${A_STATIC})
    string(MAKE_C_IDENTIFIER "QB_LIB_${f}" var)
    find_library(${var} NAMES ${f})
    if(NOT ${var})
      set(static)
      break()
    endif()
    list(APPEND static ${${var}})
  endforeach()
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  if(QB_STATIC_DEPS AND static)
    set(libs "$<IF:$<BOOL:$<TARGET_PROPERTY:QB_STATIC_DEPS>>,${static},${shared}>")
  else()
    set(libs "${shared}")
  endif()
  set_target_properties(${name} PROPERTIES INTERFACE_LINK_LIBRARIES "${libs};${A_DEPS}")
endfunction()

# qb_link_static(<program>): the program links the archives, and the C++ runtime too
# (no shared library it loads is in C++). Its relative relocations, some 28,000 once
# the archives are in, are packed (the C library has read them since 2.36, which the
# program already needs); the exe stays position-independent.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QB_LINKER_PACKS_RELOCS)
function(qb_link_static target)
  if(QB_STATIC_DEPS)
    set_property(TARGET ${target} PROPERTY QB_STATIC_DEPS ON)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,-O1)
    if(QB_LINKER_PACKS_RELOCS)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
qb_system_lib(OpenSSL::Crypto SHARED libcrypto.so STATIC libcrypto.a
  DEPS ${CMAKE_DL_LIBS} Threads::Threads)
# The archive names its own need of libcrypto: the targets' order alone may put it after.
qb_system_lib(OpenSSL::SSL SHARED libssl.so STATIC libssl.a libcrypto.a DEPS OpenSSL::Crypto)
qb_system_lib(SQLite::SQLite3 SHARED libsqlite3.so STATIC libsqlite3.a
  DEPS m ${CMAKE_DL_LIBS} Threads::Threads)
qb_system_lib(ZLIB::ZLIB SHARED libz.so STATIC libz.a)
qb_system_lib(PNG::PNG SHARED libpng16.so STATIC libpng16.a DEPS ZLIB::ZLIB m)
qb_system_lib(JPEG::JPEG SHARED libjpeg.so STATIC libjpeg.a)
qb_system_lib(GIF::GIF SHARED libgif.so STATIC libgif.a)
qb_system_lib(PkgConfig::WEBP SHARED libwebp.so STATIC libwebp.a DEPS m Threads::Threads)
# Only the character properties are used by the program: they are compiled into the
# archive, and the data library is linked only if something needs it (--as-needed).
qb_system_lib(PkgConfig::ICU SHARED libicui18n.so libicuuc.so libicudata.so
  STATIC libicui18n.a libicuuc.a libicudata.so DEPS m Threads::Threads)
qb_system_lib(Boost::url SHARED libboost_url.so STATIC libboost_url.a DEPS Boost::headers)
