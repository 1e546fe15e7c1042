# Debian packages through CPack (`make package`, or `cpack -G DEB` in a configured build folder):
#   tavex             both programs and everything they install (component client)
#   tavex-portal-sim  the portal simulator, a developer tool (component simulator)
# Dependencies come from dpkg-shlibdeps over the installed programs, not from a list by hand.
set(TAVEX_PACKAGE_MAINTAINER "tavex maintainers <maintainers@tavex.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavex)
set(CPACK_PACKAGE_VENDOR "The tavex authors")
set(CPACK_PACKAGE_CONTACT "${TAVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The unit rewrite runs as install code and reads CMAKE_INSTALL_PREFIX: with DESTDIR staging the
# prefix stays /usr, so the units name /usr/bin/tavex and not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client simulator)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tavex)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
    "portal login client (command line, desktop window, keep-alive service)
On networks whose gateway holds back every device until its user logs in with
an account, tavex finds the gateway, logs in over TLS, shows the used time and
traffic, logs out, and can sign in and reconnect by itself. It comes as the
command-line client tavex, the desktop window tavex-client, and systemd units
that keep the login alive for a user session or for the whole machine.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Gateways in China write their messages in Chinese, and the window has a Chinese translation:
# without a CJK font both show as boxes. The keyring (libsecret) and the URL scheme probe (GIO)
# are opened at run time, so the shared-library scan cannot see them; without them the password
# stays in the settings file and no companion application is found.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-noto-cjk, libsecret-1-0, libglib2.0-0")

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME tavex-portal-sim)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_SIMULATOR_DESCRIPTION
    "portal gateway simulator for testing tavex
Plays a portal gateway and the services around it (probe host, gateway over
plain HTTP and TLS, time service, update receiver, push service) on the
loopback interface, so that the portal login client can be tested and
demonstrated on one machine. A developer tool: users of tavex do not need it.")

include(CPack)
