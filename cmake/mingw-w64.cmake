# Cross build for 64-bit Windows with Debian's mingw-w64. The -posix compilers are the
# ones whose C++ library has std::thread and std::mutex.
# The libraries built by scripts/build-win-deps are found under QB_WIN_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QB_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QB_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QB_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QB_MINGW}-windres)
set(CMAKE_AR /usr/bin/${QB_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${QB_MINGW}-ranlib CACHE FILEPATH "")

if(NOT QB_WIN_PREFIX)
  set(QB_WIN_PREFIX "$ENV{QB_WIN_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QB_WIN_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${QB_MINGW} ${QB_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A dynamically linked program does not find the compiler's runtime libraries on a
# plain Windows (nor under Wine): everything is linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
