# The USB transport: the axusb driver layer (libusb or the kernel driver's node), the USB
# stream and USB enumeration. The udev rule that gives the logged-in user the devices is
# installed with the rest of the packaging (packaging.cmake).
target_sources(axolon_link PRIVATE
  Axolon2/common/axusb_driver.cpp
  Axolon2/common/unix_streamusb.cpp)

if(BUILD_TESTING)
  # The driver, the USB stream, enumeration and USB links against virtual devices: the test
  # runs with the libusb double preloaded, as the program under test would.
  add_executable(axolon_usb_tests tests/usb/axusb_test.cpp)
  target_link_libraries(axolon_usb_tests PRIVATE axolon_link test_support GTest::gmock_main project_options)
  target_compile_definitions(axolon_usb_tests PRIVATE
    SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>"
    SIM_USB_DOUBLE="$<TARGET_FILE:sim_usb_double>")
  add_dependencies(axolon_usb_tests sim_device sim_usb_double)
  updater_gtests(axolon_usb_tests LABEL link SHARDS 2
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:sim_usb_double>"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
endif()
