# tavex_debian_source(NAME POOL_DIR TARBALL SHA256 SHA1 TOP RESULT_VAR [PATTERNS...]): the upstream
# source of a Debian source package, for a static build that needs a library Debian ships no
# suitable archive of. The tarball is fetched once into the build folder from Debian's archive
# (the pool, then the snapshot service, which keeps every file Debian published by its SHA-1) and
# checked against the SHA-256 that Debian's signed source description gives; TAVEX_<NAME>_TARBALL
# names a local copy instead (offline; `apt-get source --download-only` gets one where deb-src
# is enabled). TOP is the tarball's top folder; PATTERNS the paths under it to unpack.
# RESULT_VAR is set to the unpacked folder.
function(tavex_debian_source name pool_dir tarball sha256 sha1 top result_var)
  string(TOUPPER "${name}" _upper)
  set(TAVEX_${_upper}_TARBALL "" CACHE FILEPATH "${tarball} from Debian (fetched when empty)")
  set(_dir ${CMAKE_BINARY_DIR}/deps)
  set(_source ${_dir}/${top})
  set(${result_var} ${_source} PARENT_SCOPE)
  if(EXISTS ${_source}/.unpacked)
    return()
  endif()
  set(_file ${_dir}/${tarball})
  if(TAVEX_${_upper}_TARBALL)
    set(_file ${TAVEX_${_upper}_TARBALL})
  elseif(NOT EXISTS ${_file})
    set(_fetched FALSE)
    foreach(_url http://deb.debian.org/debian/pool/main/${pool_dir}/${tarball}
                 https://snapshot.debian.org/file/${sha1})
      message(STATUS "${name}: fetching Debian's source from ${_url}")
      file(DOWNLOAD ${_url} ${_file}.part EXPECTED_HASH SHA256=${sha256} TIMEOUT 120
           STATUS _status)
      list(GET _status 0 _code)
      if(_code EQUAL 0)
        file(RENAME ${_file}.part ${_file})
        set(_fetched TRUE)
        break()
      endif()
      file(REMOVE ${_file}.part)
      message(STATUS "${name}: ${_status}")
    endforeach()
    if(NOT _fetched)
      message(FATAL_ERROR "${name}: Debian's source could not be fetched; set "
                          "TAVEX_${_upper}_TARBALL to a copy of ${tarball}")
    endif()
  endif()
  file(SHA256 ${_file} _got)
  if(NOT _got STREQUAL sha256)
    message(FATAL_ERROR "${_file}: SHA-256 ${_got}, expected ${sha256} (Debian's ${tarball})")
  endif()
  set(_patterns)
  foreach(_p ${ARGN})
    list(APPEND _patterns ${top}/${_p})
  endforeach()
  file(ARCHIVE_EXTRACT INPUT ${_file} DESTINATION ${_dir} PATTERNS ${_patterns})
  file(TOUCH ${_source}/.unpacked)
endfunction()
