# The firmware update's speed and CPU time, run by hand as root: -U of the real binary against
# the virtual device over TCP/IP (network namespaces) and on the virtual USB bus with 1 ms frames,
# beside raw round trips of the same packets.
if(UPDATER_BENCH AND BUILD_TESTING)
  add_executable(update_bench bench/update_bench.cpp)
  target_link_libraries(update_bench PRIVATE test_support bird_builder project_options)
  target_compile_definitions(update_bench PRIVATE UPDATER_EXE="$<TARGET_FILE:updater>"
    SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>" SIM_USB_DOUBLE="$<TARGET_FILE:sim_usb_double>")
  add_dependencies(update_bench updater sim_device sim_usb_double)
endif()
