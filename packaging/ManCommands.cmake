# Run as `cmake -P`: writes the help2man include file of a program with subcommands. It is the
# hand-written include (INCLUDE) followed by a [COMMANDS] section holding each command's own
# --help up to the options every command shares, so the man page never drifts from the program.
#   -DPROGRAM=path/to/tavex -DINCLUDE=tavex.h2m -DOUTPUT=tavex-full.h2m
foreach(_var PROGRAM INCLUDE OUTPUT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "ManCommands.cmake: ${_var} not given")
  endif()
endforeach()

function(_run_help out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE _text RESULT_VARIABLE _rc
                  TIMEOUT 30)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed: ${_rc}")
  endif()
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

# The command names: the first word of each line of the "Commands:" block of the main help.
_run_help(_main)
string(REGEX MATCH "\nCommands:\n(([ ]+[^\n]*\n)+)" _block "${_main}")
string(REGEX MATCHALL "\n  [a-z][a-z-]*" _names "\n${CMAKE_MATCH_1}")
if(NOT _names)
  message(FATAL_ERROR "${PROGRAM} --help: no Commands: block")
endif()

file(READ ${INCLUDE} _out)
string(APPEND _out "\n[COMMANDS]\n")
foreach(_name IN LISTS _names)
  string(STRIP "${_name}" _name)
  _run_help(_text ${_name})
  string(FIND "${_text}" "\nOptions for every command:" _end)
  if(_end GREATER -1)
    string(SUBSTRING "${_text}" 0 ${_end} _text)
  endif()
  string(STRIP "${_text}" _text)
  # Shown as the program prints it; troff must not read a backslash or a leading dot as its own.
  string(REPLACE "\\" "\\e" _text "${_text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" _text "${_text}")
  string(APPEND _out ".SS ${_name}\n.nf\n${_text}\n.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${_out}")
