# The USB transport: the axusb driver layer (libusb or the kernel driver's node), the USB
# stream and USB enumeration, and the udev rule that gives the logged-in user the devices.
target_sources(axolon_link PRIVATE
  Axolon2/common/axusb_driver.cpp
  Axolon2/common/unix_streamusb.cpp)

install(FILES packaging/udev/70-axolon.rules DESTINATION lib/udev/rules.d)

if(BUILD_TESTING)
  add_test(NAME Install.UdevRuleGrantsAxolonDevices
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/udev_rule_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(Install.UdevRuleGrantsAxolonDevices PROPERTIES LABELS unit TIMEOUT 60)
endif()

if(BUILD_TESTING)
  # The driver, the USB stream, enumeration and USB links against virtual devices: the test
  # runs with the libusb double preloaded, as the program under test would.
  add_executable(axolon_usb_tests tests/usb/axusb_test.cpp)
  target_link_libraries(axolon_usb_tests PRIVATE axolon_link test_support GTest::gmock_main project_options)
  target_compile_definitions(axolon_usb_tests PRIVATE
    SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>"
    SIM_USB_DOUBLE="$<TARGET_FILE:sim_usb_double>")
  add_dependencies(axolon_usb_tests sim_device sim_usb_double)
  gtest_discover_tests(axolon_usb_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS link TIMEOUT 120
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:sim_usb_double>"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
endif()
