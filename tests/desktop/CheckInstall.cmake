# Installs the build into a scratch prefix and checks that each file landed in its standard place.
# A DESTDIR in the caller's environment would send the files elsewhere.
unset(ENV{DESTDIR})
set(prefix "${BUILD_DIR}/install-check")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(expected
  bin/dotveil-cli
  share/applications/${APP_ID}.desktop
  share/metainfo/${APP_ID}.metainfo.xml
  share/man/man1/dotveil.1.gz
  share/man/man1/dotveil-cli.1.gz
  share/doc/dotveil/copyright
  share/doc/dotveil/changelog.gz
  share/dotveil/samples/cover.bmp
  share/dotveil/samples/watermark.bmp)
if(WITH_GUI)
  list(APPEND expected bin/dotveil)
endif()
foreach(size 16 32 48 64 128 256)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
endforeach()
foreach(f IN LISTS expected)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(REMOVE_RECURSE "${prefix}")
