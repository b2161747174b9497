# Every dependency comes from Debian's packages (scripts/setup.sh); nothing is downloaded.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
# Header-only; the front end reads large replies with its streaming reader.
find_package(RapidJSON CONFIG REQUIRED)
find_package(libssh CONFIG REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SMBCLIENT REQUIRED IMPORTED_TARGET smbclient)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# The named entities of HTML, for the descriptions' plain text.
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio_standalone INTERFACE)
target_include_directories(asio_standalone SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio_standalone INTERFACE Threads::Threads)
# Asio picks the allocator of coroutine frames from a macro of the C++ library's configuration,
# which a file that includes Asio first has not seen yet: frames made in one file and freed in
# another then go to different allocators. Fix the choice for every file.
target_compile_definitions(asio_standalone INTERFACE ASIO_HAS_STD_ALIGNED_ALLOC=1)
# Asio looks for clang's old coroutine macro; clang 14 has the standard ones (the fuzz build).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(asio_standalone INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
# With the choice fixed, GCC 12 still pairs the frames' class operator delete with the
# aligned_alloc inlined into their operator new and warns of a mismatch that is not there.
target_compile_options(asio_standalone INTERFACE -Wno-mismatched-new-delete)

# shelvix_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [LOCK <resource>]): one GoogleTest program, its cases
# registered with CTest. Cases that share a LOCK never run at the same time (a lab server they change).
function(shelvix_gtest name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set(props)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_LOCK}")
  endif()
  if(props)
    set(props PROPERTIES ${props})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES ${props})
endfunction()
