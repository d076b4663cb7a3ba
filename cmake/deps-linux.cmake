# Third-party libraries of the Linux build, from Debian's packages. Boost (Asio, Beast, JSON, URL)
# and fmt are taken header-only, with Boost.JSON's and Boost.URL's sources compiled once into
# qlm_util, exactly as the Windows build takes them, so both systems compile the same code.
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

add_library(qlm_headers INTERFACE)
target_link_libraries(qlm_headers INTERFACE Boost::headers fmt::fmt-header-only)
target_compile_definitions(qlm_headers INTERFACE BOOST_ALL_NO_LIB)

add_library(qlm_re2 INTERFACE)
target_link_libraries(qlm_re2 INTERFACE PkgConfig::RE2)
add_library(qlm_zip INTERFACE)
target_link_libraries(qlm_zip INTERFACE PkgConfig::LIBZIP)
