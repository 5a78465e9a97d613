# The USB transport: the axusb driver layer (libusb or the kernel driver's node), the USB
# stream and USB enumeration, and the udev rule that gives the logged-in user the devices.
target_sources(axolon_link PRIVATE
  Axolon2/common/axusb_driver.cpp
  Axolon2/common/unix_streamusb.cpp)

install(FILES packaging/udev/70-axolon.rules DESTINATION lib/udev/rules.d)
