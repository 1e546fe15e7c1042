# jsoncpp as a static library built here, for a static program: Debian ships jsoncpp only as a
# shared library. The source is Debian's own (the source package libjsoncpp, its upstream
# tarball), fetched once into the build folder from Debian's archive and checked against the
# digest Debian's signed source description gives. Offline, point TAVEX_JSONCPP_TARBALL at a
# copy (`apt-get source --download-only libjsoncpp` gets one where deb-src is enabled).
#
# Defines PkgConfig::JSONCPP, the name the targets link whichever way jsoncpp comes.
set(TAVEX_JSONCPP_VERSION 1.9.5)
set(TAVEX_JSONCPP_SHA256 f409856e5920c18d0c2fb85276e24ee607d2a09b5e7d5f0a371368903c275da2)
set(TAVEX_JSONCPP_SHA1 5c0c95ff3dd6b5dc18644e90f21b7b0e252e5de9)  # the snapshot service's key
set(TAVEX_JSONCPP_TARBALL "" CACHE FILEPATH
    "libjsoncpp_${TAVEX_JSONCPP_VERSION}.orig.tar.gz from Debian (fetched when empty)")

set(_jsoncpp_dir ${CMAKE_BINARY_DIR}/deps)
set(_jsoncpp_tarball ${_jsoncpp_dir}/libjsoncpp_${TAVEX_JSONCPP_VERSION}.orig.tar.gz)
set(_jsoncpp_source ${_jsoncpp_dir}/jsoncpp-${TAVEX_JSONCPP_VERSION})

if(NOT EXISTS ${_jsoncpp_source}/src/lib_json/json_value.cpp)
  if(TAVEX_JSONCPP_TARBALL)
    file(SHA256 ${TAVEX_JSONCPP_TARBALL} _got)
    if(NOT _got STREQUAL TAVEX_JSONCPP_SHA256)
      message(FATAL_ERROR "${TAVEX_JSONCPP_TARBALL}: SHA-256 ${_got}, expected "
                          "${TAVEX_JSONCPP_SHA256} (Debian's libjsoncpp ${TAVEX_JSONCPP_VERSION})")
    endif()
    set(_jsoncpp_tarball ${TAVEX_JSONCPP_TARBALL})
  elseif(NOT EXISTS ${_jsoncpp_tarball})
    # The pool keeps the current release's files; the snapshot service keeps every file Debian
    # ever published, by its SHA-1.
    set(_fetched FALSE)
    foreach(_url
        http://deb.debian.org/debian/pool/main/libj/libjsoncpp/libjsoncpp_${TAVEX_JSONCPP_VERSION}.orig.tar.gz
        https://snapshot.debian.org/file/${TAVEX_JSONCPP_SHA1})
      message(STATUS "jsoncpp: fetching Debian's source from ${_url}")
      file(DOWNLOAD ${_url} ${_jsoncpp_tarball}.part EXPECTED_HASH SHA256=${TAVEX_JSONCPP_SHA256}
           TIMEOUT 120 STATUS _status)
      list(GET _status 0 _code)
      if(_code EQUAL 0)
        file(RENAME ${_jsoncpp_tarball}.part ${_jsoncpp_tarball})
        set(_fetched TRUE)
        break()
      endif()
      file(REMOVE ${_jsoncpp_tarball}.part)
      message(STATUS "jsoncpp: ${_status}")
    endforeach()
    if(NOT _fetched)
      message(FATAL_ERROR "jsoncpp: Debian's source could not be fetched; set "
                          "TAVEX_JSONCPP_TARBALL to libjsoncpp_${TAVEX_JSONCPP_VERSION}.orig.tar.gz")
    endif()
  endif()
  file(ARCHIVE_EXTRACT INPUT ${_jsoncpp_tarball} DESTINATION ${_jsoncpp_dir}
       PATTERNS jsoncpp-${TAVEX_JSONCPP_VERSION}/include jsoncpp-${TAVEX_JSONCPP_VERSION}/src/lib_json)
endif()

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
