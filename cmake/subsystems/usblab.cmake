# The virtual USB bus of the test lab: the libusb test double that a program under test loads
# with LD_PRELOAD, the virtual device's USB and kernel device node serving, the tests' fixture
# for them and the tests that hold the double and the device to libusb's behaviour.
if(BUILD_TESTING)
  # Only libusb's header: the double defines the calls itself and must not pull in the library.
  add_library(sim_usb_double SHARED tools/sim/usb/libusb_double.cpp)
  target_include_directories(sim_usb_double PRIVATE tools/sim/usb
    $<TARGET_PROPERTY:PkgConfig::LIBUSB,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(sim_usb_double PRIVATE Threads::Threads project_options)

  target_sources(sim_device_model PRIVATE tools/sim/device/UsbFunction.cpp)
  target_include_directories(sim_device_model PUBLIC tools/sim/usb)
  target_sources(sim_device PRIVATE tools/sim/device/UsbServing.cpp)

  target_sources(test_support PRIVATE tests/support/VirtualUsb.cpp)
  target_include_directories(test_support PUBLIC tools/sim/usb)

  # libusb called directly, the double preloaded in front of the real library.
  add_executable(usb_double_tests
    tests/usblab/UsbLab.cpp
    tests/usblab/enumeration_test.cpp
    tests/usblab/open_claim_test.cpp
    tests/usblab/transfer_test.cpp
    tests/usblab/hotplug_test.cpp
    tests/usblab/context_test.cpp
    tests/usblab/kernel_node_test.cpp)
  target_link_libraries(usb_double_tests PRIVATE test_support PkgConfig::LIBUSB ${CMAKE_DL_LIBS}
    GTest::gmock_main project_options)
  # A stand-in for the program under test, run as a child with the bus's environment.
  add_executable(usb_list_child tests/usblab/usb_list_child.cpp)
  target_link_libraries(usb_list_child PRIVATE PkgConfig::LIBUSB project_options)
  target_compile_definitions(usb_double_tests PRIVATE
    SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>"
    SIM_USB_DOUBLE="$<TARGET_FILE:sim_usb_double>"
    USB_LIST_CHILD="$<TARGET_FILE:usb_list_child>")
  add_dependencies(usb_double_tests sim_device sim_usb_double usb_list_child)
  # The double is preloaded before AddressSanitizer's runtime, whose order check would refuse it.
  updater_gtests(usb_double_tests LABEL link SHARDS 2
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:sim_usb_double>"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
endif()
