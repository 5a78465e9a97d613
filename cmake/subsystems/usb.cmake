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
