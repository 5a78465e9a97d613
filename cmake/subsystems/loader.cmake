# The loader protocol on command 95: the host side (UpdaterEntity) and the virtual device's
# loader, which takes loader and firmware blocks, can leave the link and come back, and reboots
# into the firmware it was given.
target_sources(updater_core PRIVATE updater/UpdaterEntity.cpp)

if(BUILD_TESTING)
  # Reads the information block of the image being installed, so zlib.
  target_sources(sim_device_model PRIVATE tools/sim/device/DeviceLoader.cpp)
  target_link_libraries(sim_device_model PRIVATE ZLIB::ZLIB)

  target_sources(updater_tests PRIVATE tests/updater/DeviceLoader_test.cpp)
  target_link_libraries(updater_tests PRIVATE sim_device_model)
  target_compile_definitions(updater_tests PRIVATE SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>")
  add_dependencies(updater_tests sim_device)
endif()
