# add_can_test(NAME <name> COMMAND <cmd> [args...] [TIMEOUT <seconds>]
#              [TESTBED_ARGS <testbed/canvm/run options>...])
# Registers a test that needs real SocketCAN: it runs through the CAN test bed
# (testbed/canvm/run), which uses the host's kernel when it has vcan and a small
# qemu VM otherwise. One VM boot per test, so register whole test programs.
function(add_can_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "COMMAND;TESTBED_ARGS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # The test bed stops the VM itself a little before ctest would kill it, so
  # that a hung test still shows the VM's console.
  math(EXPR run_timeout "${ARG_TIMEOUT} - 15")
  if(run_timeout LESS 30)
    set(run_timeout ${ARG_TIMEOUT})
  endif()
  add_test(NAME ${ARG_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/testbed/canvm/run --timeout ${run_timeout}
                   ${ARG_TESTBED_ARGS} -- ${ARG_COMMAND})
  # The VM is slow under emulation; two at once on a small machine only
  # makes both slower.
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS can
                       RESOURCE_LOCK canvm)
endfunction()
