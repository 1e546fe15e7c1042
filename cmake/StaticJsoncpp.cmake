# jsoncpp as a static library built here, for a static program: Debian ships jsoncpp only as a
# shared library. The source is Debian's (source package libjsoncpp 1.9.5-4, its upstream
# tarball). Defines PkgConfig::JSONCPP, the name the targets link whichever way jsoncpp comes.
include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)
tavex_debian_source(jsoncpp libj/libjsoncpp libjsoncpp_1.9.5.orig.tar.gz
  f409856e5920c18d0c2fb85276e24ee607d2a09b5e7d5f0a371368903c275da2
  5c0c95ff3dd6b5dc18644e90f21b7b0e252e5de9
  jsoncpp-1.9.5 _jsoncpp_source include src/lib_json)

add_library(tavex_jsoncpp STATIC
  ${_jsoncpp_source}/src/lib_json/json_reader.cpp
  ${_jsoncpp_source}/src/lib_json/json_value.cpp
  ${_jsoncpp_source}/src/lib_json/json_writer.cpp)
# Its headers come in as system headers, as an installed jsoncpp's would: our warning flags are
# for our code.
target_include_directories(tavex_jsoncpp SYSTEM PUBLIC ${_jsoncpp_source}/include)
target_include_directories(tavex_jsoncpp PRIVATE ${_jsoncpp_source}/src/lib_json)
target_compile_options(tavex_jsoncpp PRIVATE -w)
set_target_properties(tavex_jsoncpp PROPERTIES AUTOMOC OFF)
add_library(PkgConfig::JSONCPP ALIAS tavex_jsoncpp)
