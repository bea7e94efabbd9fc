# Installs the programs and the desktop integration under one application id.
if(TARGET dotveil)
  install(TARGETS dotveil RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET dotveil-cli)
  install(TARGETS dotveil-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES res/desktop/${DOTVEIL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES res/desktop/${DOTVEIL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 32 48 64 128 256)
  install(FILES res/icons/dotveil-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${DOTVEIL_APP_ID}.png)
endforeach()
