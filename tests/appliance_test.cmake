# add_appliance_test(NAME COMMAND cmd args...): runs the command inside a fresh appliance of its
# own (state folder build/appliances/NAME), so the module's fixed paths are that appliance's.
function(add_appliance_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND" ${ARGN})
  set(state ${CMAKE_BINARY_DIR}/appliances/${name})
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/appliance/sandbox/appliance test ${state} -- ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "APPLIANCE_STATE=${state}")
endfunction()
