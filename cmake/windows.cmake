# The Windows build: the platform layer and the parts of src/util it needs, with its contract test
# program plat_contract.exe. fmt and Boost.JSON are taken header-only from Debian's headers through
# a folder of links, so that no glibc header reaches the cross compiler; there is no OpenSSL here
# (random bytes and digests come from BCrypt); GoogleTest is built from /usr/src/googletest.
option(QLM_WERROR "Treat warnings in our own code as errors" OFF)
option(QLM_TESTS "Build the contract test program" ON)

set(QLM_WIN_INCLUDE ${CMAKE_BINARY_DIR}/hostinc)
file(MAKE_DIRECTORY ${QLM_WIN_INCLUDE})
foreach(dir fmt boost)
  if(NOT EXISTS ${QLM_WIN_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${QLM_WIN_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(qlm_warnings INTERFACE)
target_compile_options(qlm_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(QLM_WERROR)
  target_compile_options(qlm_warnings INTERFACE -Werror)
endif()

add_library(qlm_hostlibs INTERFACE)
target_include_directories(qlm_hostlibs SYSTEM INTERFACE ${QLM_WIN_INCLUDE})
target_compile_definitions(qlm_hostlibs INTERFACE FMT_HEADER_ONLY BOOST_ALL_NO_LIB)

file(WRITE ${CMAKE_BINARY_DIR}/boost_json_src.cpp "#include <boost/json/src.hpp>\n")
set(QLM_UTIL_DIR ${PROJECT_SOURCE_DIR}/src/util)
add_library(qlm_util STATIC
  ${QLM_UTIL_DIR}/context.cpp ${QLM_UTIL_DIR}/encoding.cpp ${QLM_UTIL_DIR}/error.cpp
  ${QLM_UTIL_DIR}/flags.cpp ${QLM_UTIL_DIR}/json.cpp ${QLM_UTIL_DIR}/log.cpp
  ${QLM_UTIL_DIR}/strings.cpp ${QLM_UTIL_DIR}/time.cpp ${QLM_UTIL_DIR}/random_windows.cpp
  ${CMAKE_BINARY_DIR}/boost_json_src.cpp)
target_include_directories(qlm_util PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qlm_util PUBLIC qlm_hostlibs Threads::Threads PRIVATE qlm_warnings)

add_subdirectory(src/plat)

if(QLM_TESTS)
  enable_testing()
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  file(GLOB QLM_CONTRACT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/*.cpp)
  add_executable(plat_contract ${QLM_CONTRACT_SOURCES})
  target_link_libraries(plat_contract PRIVATE qlm_plat qlm_util gtest qlm_warnings)
  # wmain: the arguments arrive as UTF-16, whatever the system's code page.
  target_link_options(plat_contract PRIVATE -municode)
endif()
