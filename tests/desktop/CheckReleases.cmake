# The release named in CHANGELOG.md, the AppStream metadata and the manual page is the
# project's version, with one date.
file(READ "${SOURCE_DIR}/CHANGELOG.md" changelog)
file(READ "${SOURCE_DIR}/res/desktop/${APP_ID}.metainfo.xml" metainfo)
file(READ "${SOURCE_DIR}/man/dotveil.1" manpage)

if(NOT changelog MATCHES "\n## ([^ \n]+) [^\n]* ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])")
  message(FATAL_ERROR "CHANGELOG.md: no \"## VERSION — YYYY-MM-DD\" heading")
endif()
set(version "${CMAKE_MATCH_1}")
set(date "${CMAKE_MATCH_2}")
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "CHANGELOG.md: newest release ${version}, but the project is ${VERSION}")
endif()

if(NOT metainfo MATCHES "<release version=\"([^\"]*)\" date=\"([^\"]*)\"")
  message(FATAL_ERROR "metainfo: no <release version=... date=...>")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL version OR NOT CMAKE_MATCH_2 STREQUAL date)
  message(FATAL_ERROR "metainfo: newest release ${CMAKE_MATCH_1} of ${CMAKE_MATCH_2}, CHANGELOG.md: ${version} of ${date}")
endif()

if(NOT manpage MATCHES "\\.TH [^ ]+ 1 ([^ ]+) \"Dotveil ([^\"]*)\"")
  message(FATAL_ERROR "man/dotveil.1: no .TH line with date and \"Dotveil VERSION\"")
endif()
if(NOT CMAKE_MATCH_2 STREQUAL version OR NOT CMAKE_MATCH_1 STREQUAL date)
  message(FATAL_ERROR "man/dotveil.1: ${CMAKE_MATCH_2} of ${CMAKE_MATCH_1}, CHANGELOG.md: ${version} of ${date}")
endif()
