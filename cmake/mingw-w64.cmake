# Cross build for 64-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix: the
# posix thread model, which std::thread and std::jthread need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QLM_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QLM_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QLM_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QLM_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QLM_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The runtime libraries go into the executable, so that it runs without DLLs beside it.
# g++ 12 makes std::type_info::operator== inline in C++23 while the static libstdc++ still holds its
# out-of-line copy (GCC bug 110572): the two are the same function, so either copy may be kept.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
