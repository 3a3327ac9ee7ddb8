# Installation as a Linux instrument program and its Debian package.
#
#   cmake --install <build> [--prefix <dir>]   desktop entry, icon, udev rule
#   cpack -G DEB  (in the build directory)     gatecam_<version>_<arch>.deb
#
# The programs themselves are installed by ui/CMakeLists.txt, gatecam-cli
# and its manual page by cli/CMakeLists.txt. Build the
# package from a Release or RelWithDebInfo tree without tests and benchmarks
# (tools/package-test does): nothing of theirs is installed either way.
include(GNUInstallDirs)

set(GATECAM_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The desktop menu entry and its icon, found by the icon name "gatecam".
install(FILES ${GATECAM_PACKAGING_DIR}/gatecam.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${GATECAM_PACKAGING_DIR}/gatecam.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The udev rule that lets the logged-in user open the camera. Debian's
# packages keep udev rules in /lib/udev/rules.d, outside the /usr prefix, so
# the place is chosen when installing, from the prefix in effect then (cpack
# installs with /usr, cmake --install may be given --prefix): /usr puts it in
# /lib/udev/rules.d, any other prefix in <prefix>/lib/udev/rules.d.
# systemd-udevd reads /usr/local/lib/udev/rules.d but no other prefix, such as
# /opt or ~/.local; set GATECAM_UDEV_RULES_DIR=/etc/udev/rules.d there, or
# copy the rule to /etc/udev/rules.d by hand.
set(GATECAM_UDEV_RULES_DIR "" CACHE PATH
  "Folder for the camera's udev rule; empty: /lib/udev/rules.d for the /usr prefix, <prefix>/lib/udev/rules.d otherwise")
set(GATECAM_UDEV_RULE ${GATECAM_PACKAGING_DIR}/70-gatecam.rules)
string(CONFIGURE [[
  set(gatecam_rules_dir "@GATECAM_UDEV_RULES_DIR@")
  if(NOT gatecam_rules_dir)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(gatecam_rules_dir "/lib/udev/rules.d")
    else()
      set(gatecam_rules_dir "${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d")
    endif()
  elseif(NOT IS_ABSOLUTE "${gatecam_rules_dir}")
    set(gatecam_rules_dir "${CMAKE_INSTALL_PREFIX}/${gatecam_rules_dir}")
  endif()
  file(INSTALL DESTINATION "${gatecam_rules_dir}" TYPE FILE FILES "@GATECAM_UDEV_RULE@")
  set(gatecam_udev_reads /etc/udev/rules.d /run/udev/rules.d /usr/local/lib/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d)
  list(FIND gatecam_udev_reads "${gatecam_rules_dir}" gatecam_read_by_udev)
  if(gatecam_read_by_udev EQUAL -1)
    message(STATUS "udev does not read ${gatecam_rules_dir}: to use the camera without root, copy 70-gatecam.rules from there to /etc/udev/rules.d and replug the camera")
  endif()
]] GATECAM_INSTALL_UDEV_RULE @ONLY)
install(CODE "${GATECAM_INSTALL_UDEV_RULE}")

# The Debian package: Debian 12's runtime libraries found by dpkg-shlibdeps
# (package dpkg-dev) from the binaries, plus what they load by name.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gatecam)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "gatecam maintainers")
set(CPACK_PACKAGE_CONTACT "gatecam maintainers <maintainers@users.noreply.c-seed-a8eefcf3.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control and acquisition program for a time-gated SPAD camera")
set(CPACK_PACKAGE_DESCRIPTION [[
gatecam drives a 512 x 128 pixel time-gated single-photon avalanche diode
camera (an FPGA behind a Cypress FX3 USB 3 controller) over libusb. It shows
a live preview, sets the clock, gating and readout, records frame sequences
to disk and runs fluorescence-lifetime (FLIM) gate scans.

A udev rule gives the user logged in at the seat access to the camera.
gatecam-virtual is the same window on an emulated camera, for trying the
program without one. gatecam-cli records, scans, takes preview images and
loads the FX3 firmware from scripts, without a window.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# gatecam-cli writes TIFF preview images through Qt's image format plugin,
# which Qt loads by name.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt5-image-formats-plugins")
if(GATECAM_VIRTUAL_CAMERA)
  # gatecam-virtual and gatecam-cli --virtual restart themselves with
  # libumockdev-preload.so.0 preloaded, which no binary links against.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "umockdev, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()
# Reload udev's rules on install and removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${GATECAM_PACKAGING_DIR}/postinst
  ${GATECAM_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
