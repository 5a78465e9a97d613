# The firmware update flow (-U) lives in updater/Updater.cpp; here its runs of the real binary
# against the virtual device on the virtual USB bus, over TCP/IP and behind a router, and the
# runs killed mid-flow (-G -U and an LPC recovery), each moment its own ctest entry.
if(BUILD_TESTING)
  target_sources(e2e_tests PRIVATE tests/e2e/update_test.cpp tests/e2e/kill_test.cpp)
  target_compile_definitions(e2e_tests PRIVATE SIM_SERVER_EXE="$<TARGET_FILE:sim_server>")
endif()
if(BUILD_TESTING)
  # Every exchange of -U against every reply fault, one test per exchange and transport.
  target_sources(e2e_tests PRIVATE tests/e2e/fault_matrix_test.cpp)
endif()
