# The loader protocol on command 95: the host side (UpdaterEntity) and the virtual device's
# loader, which takes loader and firmware blocks, can leave the link and come back, and reboots
# into the firmware it was given.
target_sources(updater_core PRIVATE updater/UpdaterEntity.cpp)

if(BUILD_TESTING)
  # Reads the information block of the image being installed, so zlib.
  target_sources(sim_device_model PRIVATE tools/sim/device/DeviceLoader.cpp)
  target_link_libraries(sim_device_model PRIVATE ZLIB::ZLIB)
  target_sources(sim_device PRIVATE tools/sim/device/LoaderServing.cpp)

  target_sources(updater_tests PRIVATE
    tests/updater/DeviceLoader_test.cpp
    tests/updater/UpdaterEntity_test.cpp)
  target_link_libraries(updater_tests PRIVATE sim_device_model)
  target_compile_definitions(updater_tests PRIVATE SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>")
  add_dependencies(updater_tests sim_device)
endif()

if(BUILD_TESTING)
  # Where devices re-enumerate: the loader protocol on the virtual USB bus, run with the libusb
  # double preloaded as the program under test would be.
  add_executable(updater_usb_tests tests/updater/UpdaterEntity_usb_test.cpp)
  target_link_libraries(updater_usb_tests PRIVATE updater_core test_support GTest::gmock_main project_options)
  target_compile_definitions(updater_usb_tests PRIVATE
    SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>"
    SIM_USB_DOUBLE="$<TARGET_FILE:sim_usb_double>")
  add_dependencies(updater_usb_tests sim_device sim_usb_double)
  updater_gtests(updater_usb_tests LABEL unit SHARDS 3
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:sim_usb_double>"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
endif()
