# Run as `cmake -P` (the test packaging.units): systemd-analyze verify over both units as they
# are installed, that is with ExecStart naming the program just built.
#   -DANALYZE=systemd-analyze -DPROGRAM=path/to/tavex -DSOURCE_DIR=packaging -DWORK_DIR=dir
foreach(_var ANALYZE PROGRAM SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "VerifyUnits.cmake: ${_var} not given")
  endif()
endforeach()

# A user manager wants a runtime folder of its own; the test's is a fresh one.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/runtime)
file(CHMOD ${WORK_DIR}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(_failed "")
foreach(_unit tavex-watch.service:--user tavex-watch-system.service:--system)
  string(REPLACE ":" ";" _unit "${_unit}")
  list(GET _unit 0 _name)
  list(GET _unit 1 _scope)
  file(READ ${SOURCE_DIR}/${_name} _text)
  string(REPLACE "ExecStart=/usr/local/bin/tavex " "ExecStart=${PROGRAM} " _text "${_text}")
  file(WRITE ${WORK_DIR}/${_name} "${_text}")
  # --man=no: the man page is installed beside the unit, not present in a build folder.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env XDG_RUNTIME_DIR=${WORK_DIR}/runtime
            ${ANALYZE} ${_scope} verify --man=no ${WORK_DIR}/${_name}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out TIMEOUT 60)
  if(NOT _rc EQUAL 0 OR _out MATCHES "${_name}")
    message(SEND_ERROR "${_name}: systemd-analyze ${_scope} verify: ${_rc}\n${_out}")
    set(_failed TRUE)
  else()
    message(STATUS "${_name}: verified")
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "a unit did not verify")
endif()
