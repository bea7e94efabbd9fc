# The Debian package, built by `cpack -G DEB` in a build configured with
# CMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does both). Its name, version,
# summary and description come from the project and its AppStream metadata, so
# they cannot drift apart.

# Summary and description: the metainfo's English text as Debian wants it, the
# paragraphs wrapped at 72 columns and the list items indented so that they show
# as a list.
string(REGEX MATCH "<summary>([^<]*)</summary>" _ "${DOTVEIL_METAINFO_TEXT}")
set(dotveil_summary "${CMAKE_MATCH_1}")
string(REGEX MATCH "<description>(.*)</description>" _ "${DOTVEIL_METAINFO_TEXT}")
set(dotveil_body "${CMAKE_MATCH_1}")
# The releases have descriptions of their own: the component's is the first one.
string(FIND "${dotveil_body}" "</description>" body_end)
if(body_end GREATER_EQUAL 0)
  string(SUBSTRING "${dotveil_body}" 0 ${body_end} dotveil_body)
endif()

string(REPLACE ";" "${DOTVEIL_SEMICOLON}" dotveil_body "${dotveil_body}")
set(dotveil_description "")
string(REGEX MATCHALL "<p>[^<]*</p>|<li>[^<]*</li>" blocks "${dotveil_body}")
set(previous "")
foreach(block IN LISTS blocks)
  if(block MATCHES "^<p>([^<]*)</p>$")
    dotveil_wrap("${CMAKE_MATCH_1}" 72 "" text)
    if(NOT dotveil_description STREQUAL "")
      string(APPEND dotveil_description "\n\n")
    endif()
    string(APPEND dotveil_description "${text}")
    set(previous p)
  elseif(block MATCHES "^<li>([^<]*)</li>$")
    # Lines that start with a blank are shown as they are, so the items stay a list.
    dotveil_wrap("* ${CMAKE_MATCH_1}" 71 "   " text)
    if(previous STREQUAL "p")
      string(APPEND dotveil_description "\n")
    endif()
    string(APPEND dotveil_description "\n ${text}")
    set(previous li)
  endif()
endforeach()
string(REPLACE "${DOTVEIL_SEMICOLON}" ";" dotveil_description "${dotveil_description}")
# CPack strips the blanks off the last line, which would break a closing list item.
if(previous STREQUAL "li")
  message(FATAL_ERROR "the description in ${DOTVEIL_METAINFO} must end with a paragraph, not a list")
endif()
if(dotveil_summary STREQUAL "" OR dotveil_description STREQUAL "")
  message(FATAL_ERROR "no summary or description found in ${DOTVEIL_METAINFO}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dotveil)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Dotveil developers")
set(CPACK_PACKAGE_CONTACT "${DOTVEIL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${DOTVEIL_HOMEPAGE_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${dotveil_summary}")
set(CPACK_PACKAGE_DESCRIPTION "${dotveil_description}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Two packages, one per install component: dotveil (the programs, their desktop
# files and libdotveil) and dotveil-dev beside it (the library's header, CMake
# and pkg-config files), as Debian splits a library.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME dotveil)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${dotveil_description}")
# The dialog's Japanese text needs a Japanese font; the window picks any of these.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "fonts-ipafont-gothic | fonts-noto-cjk | fonts-vlgothic")
# Qt's own Japanese texts for its standard buttons, and the browser for the about box's link.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "qt6-translations-l10n, xdg-utils")
# The library's shlibs file, and the ldconfig trigger that puts it in the cache.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${CMAKE_BINARY_DIR}/package-control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package-control/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME dotveil-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "dotveil (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"This package holds what a C++ program needs to be built against libdotveil:
the header dotveil/dotveil.h, the CMake package (find_package(Dotveil) gives
Dotveil::dotveil) and the pkg-config file dotveil.pc.")

include(CPack)
