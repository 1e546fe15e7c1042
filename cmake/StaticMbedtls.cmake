# mbedTLS as a static library built here, for a static program: Debian's archives are built
# without a section per function, so a static link takes whole objects (the server's handshake
# along with the client's, every curve, every cipher); built here, the linker keeps what the
# program calls, about 200 KB less in an aarch64 program. The source is Debian's (source package
# mbedtls 2.28.3-1, its upstream tarball), with the default configuration plus what Debian's
# build adds and the programs rely on (mbedtls-static-config.h). Defines mbedtls_all.
include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
tavex_debian_source(mbedtls m/mbedtls mbedtls_2.28.3.orig.tar.gz
  3b4953aa55a681e084d31892d9904cc5328d6b4958ea57b90ae4b4f94ae69a8d
  d46536829f736d1cb1507e15d3a42ea6994e6c75
  Mbed-TLS-mbedtls-8f97ca5 _mbedtls_source include library)

file(GLOB _mbedtls_sources ${_mbedtls_source}/library/*.c)
add_library(tavex_mbedtls STATIC ${_mbedtls_sources})
target_include_directories(tavex_mbedtls SYSTEM PUBLIC ${_mbedtls_source}/include)
target_include_directories(tavex_mbedtls PRIVATE ${_mbedtls_source}/library)
# Every user of the headers sees the same configuration as the library.
target_compile_definitions(tavex_mbedtls PUBLIC
  "MBEDTLS_USER_CONFIG_FILE=\"${CMAKE_CURRENT_LIST_DIR}/mbedtls-static-config.h\"")
target_compile_options(tavex_mbedtls PRIVATE -w)
target_link_libraries(tavex_mbedtls PUBLIC Threads::Threads)
set_target_properties(tavex_mbedtls PROPERTIES AUTOMOC OFF)
add_library(mbedtls_all INTERFACE)
target_link_libraries(mbedtls_all INTERFACE tavex_mbedtls)
