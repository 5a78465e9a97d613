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
