# Device discovery and identification (-D): the report and device reads against the virtual
# device on loopback ports, and runs of the real binary with virtual devices in network
# namespaces. The operations themselves live in updater/Updater.cpp (server.cmake).
if(BUILD_TESTING)
  target_sources(updater_tests PRIVATE tests/updater/Discovery_test.cpp)
  target_compile_definitions(updater_tests PRIVATE SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>")
  add_dependencies(updater_tests sim_device)

  target_sources(e2e_tests PRIVATE tests/e2e/discover_test.cpp)
  target_compile_definitions(e2e_tests PRIVATE
    SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>"
    SIM_DISCOVERY_EXE="$<TARGET_FILE:sim_discovery>"
    SIM_USB_DOUBLE="$<TARGET_FILE:sim_usb_double>")
  add_dependencies(e2e_tests sim_device sim_discovery sim_usb_double)
endif()

if(UPDATER_BENCH AND BUILD_TESTING)
  # Run by hand, as root: how long -D takes with 0, 1, 3 and 10 virtual USB devices and with
  # 0, 1 and 3 virtual TCP/IP devices.
  add_executable(discover_bench bench/discover_bench.cpp)
  target_link_libraries(discover_bench PRIVATE test_support project_options)
  target_compile_definitions(discover_bench PRIVATE UPDATER_EXE="$<TARGET_FILE:updater>"
    SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>" SIM_USB_DOUBLE="$<TARGET_FILE:sim_usb_double>")
  add_dependencies(discover_bench updater sim_device sim_usb_double)
endif()
