# add_appliance_test(NAME [TMPFS PATH:BYTES...] COMMAND cmd args...): runs the command inside a
# fresh appliance of its own (state folder build/appliances/NAME), so the module's fixed paths are
# that appliance's; each TMPFS entry mounts an empty file system of exactly BYTES bytes at PATH.
function(add_appliance_test name)
  cmake_parse_arguments(ARG "" "" "TMPFS;COMMAND" ${ARGN})
  set(state ${CMAKE_BINARY_DIR}/appliances/${name})
  set(mounts)
  foreach(mount ${ARG_TMPFS})
    list(APPEND mounts --tmpfs ${mount})
  endforeach()
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/appliance/sandbox/appliance test ${state} ${mounts} --
                   ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "APPLIANCE_STATE=${state}")
endfunction()
