# The libraries of the Windows build, from the prefix scripts/build-win-deps fills, as
# the same imported targets the Linux build finds on the system. Everything is static.
if(NOT QB_WIN_PREFIX OR NOT EXISTS ${QB_WIN_PREFIX}/.complete)
  message(FATAL_ERROR "QB_WIN_PREFIX must name a prefix built by scripts/build-win-deps")
endif()
set(P ${QB_WIN_PREFIX})
set(MINGW_ROOT /usr/x86_64-w64-mingw32)

function(qb_imported name)
  cmake_parse_arguments(A "" "" "LIBS;INCLUDES;DEFINES;DEPS" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(libs)
  foreach(l ${A_LIBS})
    if(IS_ABSOLUTE ${l})
      list(APPEND libs ${l})
    elseif(EXISTS ${P}/lib/lib${l}.a)
      list(APPEND libs ${P}/lib/lib${l}.a)
    else()
      list(APPEND libs ${l})
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES
    INTERFACE_LINK_LIBRARIES "${libs};${A_DEPS}"
    INTERFACE_INCLUDE_DIRECTORIES "${A_INCLUDES}"
    INTERFACE_COMPILE_DEFINITIONS "${A_DEFINES}")
endfunction()

# Headers every package sees, as /usr/include on Linux (Boost, nlohmann-json...).
include_directories(SYSTEM ${P}/include ${P}/include/boost-root)
add_compile_definitions(BOOST_ALL_NO_LIB)
# Asio takes POSIX threads, mutexes and events where the C library's pthread.h came
# before it, and Windows ones where it did not: sources would disagree (an io_context's
# timer thread started as one kind and joined as the other, on a handle that is not the
# thread's, hangs the server's stop). One choice for every source: the POSIX ones, which
# the C++ library's own threads already use.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)

find_package(Threads REQUIRED)
qb_imported(ZLIB::ZLIB LIBS ${MINGW_ROOT}/lib/libz.a INCLUDES ${MINGW_ROOT}/include)
qb_imported(OpenSSL::Crypto LIBS crypto INCLUDES ${P}/include DEPS ws2_32 crypt32 advapi32 user32)
qb_imported(OpenSSL::SSL LIBS ssl INCLUDES ${P}/include DEPS OpenSSL::Crypto)
qb_imported(SQLite::SQLite3 LIBS sqlite3 INCLUDES ${P}/include)
qb_imported(nlohmann_json::nlohmann_json INCLUDES ${P}/include)
qb_imported(fmt::fmt INCLUDES ${P}/include DEFINES FMT_HEADER_ONLY)
qb_imported(Boost::headers INCLUDES ${P}/include/boost-root DEFINES BOOST_ALL_NO_LIB
  DEPS ws2_32 mswsock)
# Boost.URL is compiled into the program from its sources (boost_url_src.cpp).
qb_imported(Boost::url DEPS Boost::headers)
qb_imported(PkgConfig::ICU LIBS icuuc INCLUDES ${P}/include DEFINES U_STATIC_IMPLEMENTATION)
qb_imported(PkgConfig::CURL LIBS curl INCLUDES ${P}/include DEFINES CURL_STATICLIB
  DEPS OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt wldap32 normaliz)
qb_imported(JPEG::JPEG LIBS jpeg INCLUDES ${P}/include)
qb_imported(PNG::PNG LIBS png16 INCLUDES ${P}/include DEPS ZLIB::ZLIB)
qb_imported(GIF::GIF LIBS gif INCLUDES ${P}/include)
set(webp_libs webp)
# Newer prefixes build only the decoder library: the program decodes WebP, never encodes.
if(NOT EXISTS ${P}/lib/libwebp.a)
  set(webp_libs webpdecoder)
endif()
if(EXISTS ${P}/lib/libsharpyuv.a)
  list(APPEND webp_libs sharpyuv)
endif()
qb_imported(PkgConfig::WEBP LIBS ${webp_libs} INCLUDES ${P}/include)
qb_imported(PkgConfig::QRENCODE LIBS qrencode INCLUDES ${P}/include)
qb_imported(GTest::gtest LIBS gtest INCLUDES ${P}/include DEPS Threads::Threads)
qb_imported(GTest::gmock LIBS gmock INCLUDES ${P}/include DEPS GTest::gtest)
qb_imported(GTest::gtest_main LIBS gtest_main DEPS GTest::gtest)
# The picture libraries' find_package calls in the packages are skipped on Windows.
set(QB_PREFIX_DEPS ON)
add_library(qb_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp)
target_link_libraries(qb_boost_url PUBLIC Boost::headers)
set_property(TARGET Boost::url APPEND PROPERTY INTERFACE_LINK_LIBRARIES qb_boost_url)
# Static archives that call each other both ways (curl and OpenSSL, the packages):
# the linker goes over the whole set until nothing is left unresolved.
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> -Wl,--start-group <LINK_LIBRARIES> -Wl,--end-group")
