# Third-party libraries of the Windows build. Boost (Asio, Beast, JSON, URL) and fmt come
# header-only from Debian's Linux packages through a folder of links to their two include folders
# (never /usr/include itself: its glibc headers would reach the cross compiler). OpenSSL, curl,
# RE2 and libzip are the static libraries scripts/windeps cross-builds from Debian's sources; its
# windeps.cmake is read with -C or named by QLM_WINDEPS_PREFIX. zlib is MinGW's static libz.a.
set(QLM_WINDEPS_PREFIX "" CACHE PATH "The prefix scripts/windeps printed")
if(NOT QLM_WINDEPS_PREFIX OR NOT EXISTS ${QLM_WINDEPS_PREFIX}/windeps.cmake)
  message(FATAL_ERROR "the Windows build needs the libraries of scripts/windeps: configure with "
                      "-DQLM_WINDEPS_PREFIX=$(scripts/windeps)")
endif()
include(${QLM_WINDEPS_PREFIX}/windeps.cmake)

set(QLM_WIN_INCLUDE ${CMAKE_BINARY_DIR}/hostinc)
file(MAKE_DIRECTORY ${QLM_WIN_INCLUDE})
foreach(dir fmt boost)
  if(NOT EXISTS ${QLM_WIN_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${QLM_WIN_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(re2 CONFIG REQUIRED)
find_package(libzip CONFIG REQUIRED)

add_library(qlm_headers INTERFACE)
target_include_directories(qlm_headers SYSTEM INTERFACE ${QLM_WIN_INCLUDE})
target_compile_definitions(qlm_headers INTERFACE FMT_HEADER_ONLY BOOST_ALL_NO_LIB
                                                 _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Asio on Winsock.
target_link_libraries(qlm_headers INTERFACE ws2_32 mswsock)

add_library(qlm_re2 INTERFACE)
target_link_libraries(qlm_re2 INTERFACE re2::re2)
add_library(qlm_zip INTERFACE)
target_link_libraries(qlm_zip INTERFACE libzip::zip)
# curl's own imports (its CMake package names ws2_32; OpenSSL needs crypt32 for the Windows
# certificate store and bcrypt for its random source).
target_link_libraries(CURL::libcurl INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB crypt32
                                              bcrypt advapi32 user32 ws2_32)
