# add_can_test(NAME <name> COMMAND <cmd> [args...] [TIMEOUT <seconds>])
# Registers a test that needs real SocketCAN: it runs through the CAN test bed
# (testbed/canvm/run), which uses the host's kernel when it has vcan and a small
# qemu VM otherwise. One VM boot per test, so register whole test programs.
function(add_can_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${ARG_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/testbed/canvm/run -- ${ARG_COMMAND})
  # The VM is slow under emulation; two at once on a small machine only
  # makes both slower.
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS can
                       RESOURCE_LOCK canvm)
endfunction()
