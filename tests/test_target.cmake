# add_test_program(NAME SOURCES file... [LINKS lib...] [DEPENDS target...] [DEFINES def...]
#                  [IN_APPLIANCE] [TEST_NAME name] [ARGS arg...])
# Builds the test program NAME from SOURCES, linked with LINKS and GoogleTest's main, after the
# DEPENDS targets (programs it starts but does not link), with the compile definitions DEFINES;
# then registers it with CTest as TEST_NAME (default NAME), run with ARGS: inside a fresh
# appliance of its own with IN_APPLIANCE (add_appliance_test), else as a plain command.
function(add_test_program name)
  cmake_parse_arguments(ARG "IN_APPLIANCE" "TEST_NAME" "SOURCES;LINKS;DEPENDS;DEFINES;ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest_main)
  if(ARG_DEFINES)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  set(test_name ${name})
  if(ARG_TEST_NAME)
    set(test_name ${ARG_TEST_NAME})
  endif()
  if(ARG_IN_APPLIANCE)
    add_appliance_test(${test_name} COMMAND $<TARGET_FILE:${name}> ${ARG_ARGS})
  else()
    add_test(NAME ${test_name} COMMAND ${name} ${ARG_ARGS})
  endif()
endfunction()
