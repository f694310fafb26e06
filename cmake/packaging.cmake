# Debian packages from this build tree (cpack -G DEB in the build directory):
#   velanto-soporte-agent   the program, its desktop entry, icons and AppStream data
#   velanto-support-server  the reference server, the bot client, the console
#                           files and a hardened systemd unit
# Each package is one install component; nothing else of the tree is installed.
include(GNUInstallDirs)

set(VELANTO_APP_ID com.velanto.velantosoporte)
set(VELANTO_DEB_MAINTAINER "Velanto Soporte <soporte@velanto.com>")
set(VELANTO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VELANTO_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)

# Debian wants the copyright and a compressed changelog in each package's doc
# directory; gzip -n keeps the archive free of a name and a time stamp.
function(velanto_deb_docs component package)
  set(VELANTO_DEB_PACKAGE ${package})
  configure_file(${VELANTO_PACKAGING_DIR}/changelog.in ${VELANTO_PACKAGING_OUT}/${package}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${VELANTO_PACKAGING_OUT}/${package}/changelog RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on the ${package} changelog")
  endif()
  install(FILES ${VELANTO_PACKAGING_DIR}/copyright ${VELANTO_PACKAGING_OUT}/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

# Manual pages, compressed as Debian wants them.
function(velanto_man component page section)
  file(COPY ${VELANTO_PACKAGING_DIR}/man/${page}.${section} DESTINATION ${VELANTO_PACKAGING_OUT}/man)
  execute_process(COMMAND gzip -9nf ${VELANTO_PACKAGING_OUT}/man/${page}.${section} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on the ${page} manual page")
  endif()
  install(FILES ${VELANTO_PACKAGING_OUT}/man/${page}.${section}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# ---- the agent --------------------------------------------------------------
if(TARGET velanto-soporte-agent)
  install(TARGETS velanto-soporte-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
  install(FILES ${VELANTO_PACKAGING_DIR}/agent/${VELANTO_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT agent)
  configure_file(${VELANTO_PACKAGING_DIR}/agent/${VELANTO_APP_ID}.metainfo.xml
                 ${VELANTO_PACKAGING_OUT}/${VELANTO_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${VELANTO_PACKAGING_OUT}/${VELANTO_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT agent)
  # The program's own icon set gives 32, 128 and 512; the other sizes are
  # scaled from the 512 one.
  set(icon_sources
    16 ${VELANTO_PACKAGING_DIR}/icons/16x16.png
    22 ${VELANTO_PACKAGING_DIR}/icons/22x22.png
    24 ${VELANTO_PACKAGING_DIR}/icons/24x24.png
    32 ${PROJECT_SOURCE_DIR}/icons/32x32.png
    48 ${VELANTO_PACKAGING_DIR}/icons/48x48.png
    64 ${VELANTO_PACKAGING_DIR}/icons/64x64.png
    128 ${PROJECT_SOURCE_DIR}/icons/128x128.png
    256 ${VELANTO_PACKAGING_DIR}/icons/256x256.png
    512 ${PROJECT_SOURCE_DIR}/icons/icon.png)
  while(icon_sources)
    list(POP_FRONT icon_sources size file)
    install(FILES ${file} RENAME ${VELANTO_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT agent)
  endwhile()
  velanto_man(agent velanto-soporte-agent 1)
  velanto_deb_docs(agent velanto-soporte-agent)
endif()

# ---- the server -------------------------------------------------------------
if(TARGET velanto-support-server)
  install(TARGETS velanto-support-server velanto-bot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  # Where the server looks for the console next to its executable
  # (<bindir>/../share/velanto-support-server/console), so it needs no flag.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/server/console-dist/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/velanto-support-server/console COMPONENT server)
  # Debian 12 keeps packaged units under /lib.
  install(FILES ${VELANTO_PACKAGING_DIR}/server/velanto-support-server.service
          DESTINATION /lib/systemd/system COMPONENT server)
  install(FILES ${VELANTO_PACKAGING_DIR}/server/server.json
          DESTINATION /etc/velanto-support-server COMPONENT server)
  velanto_man(server velanto-support-server 8)
  velanto_man(server velanto-bot 1)
  velanto_deb_docs(server velanto-support-server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velanto-soporte)
set(CPACK_PACKAGE_VENDOR Velanto)
set(CPACK_PACKAGE_CONTACT "${VELANTO_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL agent server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELANTO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://soporte.velanto.com)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The stripped agent is large; gzip packs it in a fraction of xz's time.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME velanto-soporte-agent)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION net)
# Loaded at run time, so shlibdeps cannot see them: the X11 platform plugin
# and the SVG image plugin the web view's icons use.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")
# On a Wayland desktop the screen and the input are reached through the
# desktop portal, and the windows go through Xwayland (native Wayland when it
# is missing, with Qt's Wayland plugin): an X11 desktop needs none of them.
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "xdg-desktop-portal, xwayland, qt6-wayland")
set(CPACK_COMPONENT_AGENT_DESCRIPTION
  "Agente de escritorio de Soporte de Velanto (MVP)
La persona que necesita ayuda abre el programa y le lee a un técnico un
código de un solo uso. Nada de la pantalla ni del teclado queda al alcance
del técnico hasta que la persona pulsa «Permitir», y la sesión se corta en
cualquier momento desde la barra indicadora, la ventana o la bandeja.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME velanto-support-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~), libqt6sql6-sqlite")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${VELANTO_PACKAGING_DIR}/server/conffiles
    ${VELANTO_PACKAGING_DIR}/server/postinst
    ${VELANTO_PACKAGING_DIR}/server/prerm
    ${VELANTO_PACKAGING_DIR}/server/postrm)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "Servidor de soporte de referencia de Velanto Soporte
Registra a los agentes, reparte los códigos de sesión, autentica a técnicos
y bots, retransmite la señalización y sirve la consola de técnicos. Incluye el
cliente de línea de órdenes velanto-bot y una unidad de systemd endurecida.")

include(CPack)

if(VELANTO_BUILD_TESTS AND TARGET velanto-soporte-agent AND TARGET velanto-support-server)
  # Packs what the build made (no second build), checks the packages and, as
  # root, installs, runs and purges them.
  add_test(NAME velanto_packages COMMAND ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(velanto_packages PROPERTIES LABELS package RUN_SERIAL TRUE TIMEOUT 600)
endif()
