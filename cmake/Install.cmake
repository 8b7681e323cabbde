# Installing Orvanta (`cmake --install`) and its Debian packages (`cpack -G DEB`).
#
# The installed layout is the one src/platform/install_layout.h finds from the program's own
# location:
#   bin/Orvanta, bin/orvanta (link)              the main program
#   libexec/orvanta/pipe_proxy                   the browser's native-messaging host
#   libexec/orvanta/OrvantaDisplayManager        the display broker, and beside it
#   libexec/orvanta/usbmmidd_v2/deviceinstaller64  its driver tool
#   share/orvanta/pages, share/orvanta/extension the GUI pages and the browser extension
#   share/applications/orvanta.desktop, share/icons/hicolor/..., share/man/man1/orvanta.1.gz
# Component "orvanta" is the package orvanta; component "tools" (the sandbox and the developer
# tools) the package orvanta-tools.
include(GNUInstallDirs)

set(orvanta_libexec "${CMAKE_INSTALL_LIBEXECDIR}/orvanta")

install(TARGETS Orvanta RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT orvanta)
install(CODE "file(CREATE_LINK Orvanta \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvanta\" SYMBOLIC)"
        COMPONENT orvanta)
install(TARGETS pipe_proxy OrvantaDisplayManager RUNTIME DESTINATION "${orvanta_libexec}"
        COMPONENT orvanta)
install(TARGETS deviceinstaller64 RUNTIME DESTINATION "${orvanta_libexec}/usbmmidd_v2"
        COMPONENT orvanta)
# The pages without their developer tools, the extension without its tests.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/pages" DESTINATION "${CMAKE_INSTALL_DATADIR}/orvanta"
        COMPONENT orvanta PATTERN "dev" EXCLUDE PATTERN "README.md" EXCLUDE)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/extension" DESTINATION "${CMAKE_INSTALL_DATADIR}/orvanta"
        COMPONENT orvanta PATTERN "test" EXCLUDE)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/orvanta.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT orvanta)
install(FILES "${PROJECT_SOURCE_DIR}/pages/img/logo.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" RENAME orvanta.svg
        COMPONENT orvanta)
install(FILES "${PROJECT_SOURCE_DIR}/pages/media/logo.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/96x96/apps" RENAME orvanta.png
        COMPONENT orvanta)

# The manual page, with this version filled in, compressed as Debian
# keeps manual pages (-n: no name or time in the header, so the file is the same on every build).
configure_file("${PROJECT_SOURCE_DIR}/packaging/orvanta.1" "${PROJECT_BINARY_DIR}/packaging/orvanta.1"
               @ONLY)
find_program(ORVANTA_GZIP gzip REQUIRED)
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/packaging/orvanta.1.gz"
                   COMMAND "${ORVANTA_GZIP}" -9n -c "${PROJECT_BINARY_DIR}/packaging/orvanta.1"
                           > "${PROJECT_BINARY_DIR}/packaging/orvanta.1.gz"
                   DEPENDS "${PROJECT_BINARY_DIR}/packaging/orvanta.1" VERBATIM)
add_custom_target(orvanta_man_page ALL DEPENDS "${PROJECT_BINARY_DIR}/packaging/orvanta.1.gz")
install(FILES "${PROJECT_BINARY_DIR}/packaging/orvanta.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT orvanta)

# orvanta-tools: the local stand-in for every outside service and the command-line tools.
set(orvanta_tools orvanta-sandbox orvanta-replay orvanta-exchange)
if(TARGET orvanta-backtest)
  list(APPEND orvanta_tools orvanta-backtest)
endif()
install(TARGETS ${orvanta_tools} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tools)

# The Debian packages. Their dependencies on libraries come from the binaries (dpkg-shlibdeps);
# the browser, the dialogs and the desktop helpers the program starts are named here. No
# maintainer scripts: the menu, icon and manual caches are refreshed by dpkg's own triggers.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvanta)
set(CPACK_PACKAGE_VENDOR "Orvanta")
set(CPACK_PACKAGE_CONTACT "Orvanta developers <developers@orvanta.app>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL orvanta tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug information stays in the build tree; the packages' programs are stripped.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.orvanta.app")
set(CPACK_DEBIAN_ORVANTA_PACKAGE_NAME orvanta)
set(CPACK_DEBIAN_ORVANTA_PACKAGE_DEPENDS "chromium | google-chrome-stable, xdg-utils")
set(CPACK_DEBIAN_ORVANTA_PACKAGE_RECOMMENDS "zenity, libnotify-bin, fonts-dejavu-core")
set(CPACK_COMPONENT_ORVANTA_DESCRIPTION "Value betting on horse and greyhound racing
Orvanta compares bookmakers' odds, read from their web sites by its browser extension, with \
live prices on the betting exchange, backs the value it finds at the bookmaker by driving \
Chromium, lays the bet on the exchange at the starting price and tracks every bet to its \
settled profit.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvanta-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Orvanta's local sandbox and command-line tools
orvanta-sandbox plays every outside service Orvanta talks to (the exchange, the vendor's \
service and a bookmaker site) on loopback ports; orvanta-replay and orvanta-exchange read \
recorded exchange streams and call exchange operations.")
include(CPack)
