# Tests of the Windows build, run under wine through tests/windows/wine-run (the cross-compiling
# emulator) by tests/windows/run-suite: the platform contract program, the unit tests whose
# subject meets Windows' own file rules (text and paths of src/util, file names, atomic files and
# the store of src/core), and the program test, a Linux program of the host build that drives
# qlm.exe itself.
if(NOT QLM_TESTS)
  return()
endif()
enable_testing()
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/windows/wine-run --root
                                  ${CMAKE_BINARY_DIR}/wine --collect)

set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(QLM_TESTS_DIR ${PROJECT_SOURCE_DIR}/tests)
add_library(qlm_wintestsupport STATIC ${QLM_TESTS_DIR}/support/temp_dir.cpp)
target_include_directories(qlm_wintestsupport PUBLIC ${QLM_TESTS_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qlm_wintestsupport PUBLIC qlm_util qlm_plat gtest PRIVATE qlm_warnings)

file(GLOB QLM_CONTRACT_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/contract_*.cpp)
add_executable(plat_contract ${QLM_CONTRACT_SOURCES})
target_link_libraries(plat_contract PRIVATE qlm_wintestsupport qlm_plat qlm_util gtest qlm_warnings)
# wmain: the arguments arrive as UTF-16, whatever the system's code page.
target_link_options(plat_contract PRIVATE -municode)
add_test(NAME plat_contract
         COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/contract ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(plat_contract PROPERTIES TIMEOUT 900)

# The Linux build that runs the suite names itself in QLM_HOST_BUILD_DIR (tests/windows/run-suite).
add_test(NAME windows_program
         COMMAND bash -c "exec \"\${QLM_HOST_BUILD_DIR:-${PROJECT_SOURCE_DIR}/build/dev}/tests/windows/windows_program_test\"")
set_tests_properties(windows_program PROPERTIES TIMEOUT 900)
# The package of scripts/package-windows (tests/windows/run-suite makes it first).
add_test(NAME windows_package
         COMMAND bash -c "exec \"\${QLM_HOST_BUILD_DIR:-${PROJECT_SOURCE_DIR}/build/dev}/tests/windows/windows_package_test\"")
set_tests_properties(windows_package PROPERTIES TIMEOUT 900)

file(GLOB QLM_UTIL_TESTS CONFIGURE_DEPENDS ${QLM_TESTS_DIR}/util_*_test.cpp)
foreach(src IN LISTS QLM_UTIL_TESTS ITEMS ${QLM_TESTS_DIR}/core_filename_test.cpp
                                          ${QLM_TESTS_DIR}/core_store_test.cpp)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE qlm_core qlm_wintestsupport gtest gmock gtest_main
                        qlm_warnings)
  target_compile_definitions(${name} PRIVATE QLM_BINARY_DIR="${PROJECT_BINARY_DIR}"
                             QLM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endforeach()

add_test(NAME qlm_imports COMMAND ${PROJECT_SOURCE_DIR}/tests/windows/imports $<TARGET_FILE:qlm>)
