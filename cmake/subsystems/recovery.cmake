# Recovery through the processors' ROM boot loaders: the LPC17xx in-system programming
# exchanges over a UART and the i.MX serial download exchanges over USB HID or a UART, the
# simulated ROMs on pseudo-terminals, and the hidapi test double that carries HID reports to
# the i.MX ROM simulator.
target_sources(updater_core PRIVATE
  updater/NXPSerial.cpp
  updater/SDPLoader.cpp
  updater/HID_SDPLoader.cpp
  updater/Serial_SDPLoader_unix.cpp)

if(BUILD_TESTING)
  add_library(sim_paced_line STATIC tools/sim/lpc_isp/PacedLine.cpp)
  target_include_directories(sim_paced_line PUBLIC tools/sim/lpc_isp)
  target_link_libraries(sim_paced_line PRIVATE util project_options)

  add_library(sim_lpc_isp_model STATIC tools/sim/lpc_isp/LpcIspModel.cpp)
  target_include_directories(sim_lpc_isp_model PUBLIC tools/sim/lpc_isp)
  target_link_libraries(sim_lpc_isp_model PRIVATE project_options)
  add_executable(sim_lpc_isp tools/sim/lpc_isp/sim_lpc_isp_main.cpp)
  target_link_libraries(sim_lpc_isp PRIVATE sim_lpc_isp_model sim_paced_line util project_options)
endif()

if(BUILD_TESTING)
  add_library(sim_imx_sdp_model STATIC tools/sim/imx_sdp/ImxSdpModel.cpp)
  target_include_directories(sim_imx_sdp_model PUBLIC tools/sim/imx_sdp)
  target_link_libraries(sim_imx_sdp_model PRIVATE project_options)
  add_executable(sim_imx_sdp tools/sim/imx_sdp/sim_imx_sdp_main.cpp)
  target_include_directories(sim_imx_sdp PRIVATE tools/sim/hid)
  target_link_libraries(sim_imx_sdp PRIVATE sim_imx_sdp_model sim_paced_line util project_options)

  # Only hidapi's header: the double defines the calls itself and must not pull in the library.
  add_library(sim_hid_double SHARED tools/sim/hid/hidapi_double.cpp)
  target_include_directories(sim_hid_double PRIVATE tools/sim/hid
    $<TARGET_PROPERTY:PkgConfig::HIDAPI,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(sim_hid_double PRIVATE Threads::Threads project_options)
endif()

if(BUILD_TESTING)
  # The protocol hosts against the ROM models in-process, and against the simulators on
  # pseudo-terminals and the virtual HID and USB buses. Runs with the hidapi and libusb doubles
  # preloaded, as the program under test would.
  add_executable(recovery_tests
    tests/recovery/NXPSerial_test.cpp
    tests/recovery/SDPLoader_test.cpp
    tests/recovery/RomSimulators_test.cpp)
  target_link_libraries(recovery_tests PRIVATE updater_core test_support sim_lpc_isp_model sim_imx_sdp_model
    GTest::gmock_main project_options)
  target_compile_definitions(recovery_tests PRIVATE
    SIM_LPC_ISP_EXE="$<TARGET_FILE:sim_lpc_isp>"
    SIM_IMX_SDP_EXE="$<TARGET_FILE:sim_imx_sdp>"
    SIM_DEVICE_EXE="$<TARGET_FILE:sim_device>"
    SIM_USB_DOUBLE="$<TARGET_FILE:sim_usb_double>"
    SIM_HID_DOUBLE="$<TARGET_FILE:sim_hid_double>")
  add_dependencies(recovery_tests sim_lpc_isp sim_imx_sdp sim_device sim_usb_double sim_hid_double)
  updater_gtests(recovery_tests LABEL unit SHARDS 4
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:sim_usb_double>:$<TARGET_FILE:sim_hid_double>"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
endif()

if(BUILD_TESTING)
  # -N and -U -t RECOVER of the real binary against the ROM simulators and the local server.
  target_sources(e2e_tests PRIVATE tests/e2e/recovery_test.cpp)
  # Exclusive ports and devices, and every wait of a run ending within its bound.
  target_sources(e2e_tests PRIVATE tests/e2e/exclusive_test.cpp tests/e2e/bounded_wait_test.cpp)
  target_compile_definitions(e2e_tests PRIVATE
    SIM_LPC_ISP_EXE="$<TARGET_FILE:sim_lpc_isp>"
    SIM_IMX_SDP_EXE="$<TARGET_FILE:sim_imx_sdp>"
    SIM_HID_DOUBLE="$<TARGET_FILE:sim_hid_double>")
  add_dependencies(e2e_tests sim_lpc_isp sim_imx_sdp sim_hid_double sim_device sim_usb_double sim_server)
endif()

if(UPDATER_BENCH AND BUILD_TESTING)
  # Run by hand, as root: LPC recovery and the i.MX serial download at 115200 baud against the
  # paced ROM simulators, beside the ceilings of the line for the same bytes.
  add_executable(recovery_bench bench/recovery_bench.cpp)
  target_link_libraries(recovery_bench PRIVATE updater_core test_support bird_builder project_options)
  target_compile_definitions(recovery_bench PRIVATE UPDATER_EXE="$<TARGET_FILE:updater>"
    SIM_SERVER_EXE="$<TARGET_FILE:sim_server>" SIM_LPC_ISP_EXE="$<TARGET_FILE:sim_lpc_isp>"
    SIM_IMX_SDP_EXE="$<TARGET_FILE:sim_imx_sdp>")
  add_dependencies(recovery_bench updater sim_server sim_lpc_isp sim_imx_sdp)
endif()
