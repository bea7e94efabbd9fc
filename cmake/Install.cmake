# Installs the programs and the desktop integration under one application id.

# dotveil_wrap(TEXT WIDTH INDENT OUT): TEXT's words in lines of at most WIDTH columns,
# every line after the first starting with INDENT. TEXT must hold no semicolons (CMake's
# list separator); callers swap them for DOTVEIL_SEMICOLON, one control character, first.
string(ASCII 31 DOTVEIL_SEMICOLON)
function(dotveil_wrap text width indent out)
  string(REGEX REPLACE "[ \t\r\n]+" ";" words "${text}")
  set(result "")
  set(line "")
  foreach(word IN LISTS words)
    if(word STREQUAL "")
      continue()
    endif()
    string(LENGTH "${line} ${word}" candidate)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(candidate GREATER width)
      string(APPEND result "${line}\n")
      set(line "${indent}${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(APPEND result "${line}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The AppStream metadata is where the addresses and the description are kept; the
# package and the licence file read them from it.
set(DOTVEIL_METAINFO ${CMAKE_SOURCE_DIR}/res/desktop/${DOTVEIL_APP_ID}.metainfo.xml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DOTVEIL_METAINFO})
file(READ ${DOTVEIL_METAINFO} DOTVEIL_METAINFO_TEXT)
string(REGEX MATCH "<url type=\"homepage\">([^<]*)</url>" _ "${DOTVEIL_METAINFO_TEXT}")
set(DOTVEIL_HOMEPAGE_URL "${CMAKE_MATCH_1}")
string(REGEX MATCH "<url type=\"bugtracker\">([^<]*)</url>" _ "${DOTVEIL_METAINFO_TEXT}")
set(DOTVEIL_BUG_URL "${CMAKE_MATCH_1}")
set(DOTVEIL_PACKAGE_MAINTAINER "The Dotveil developers <dotveil@users.noreply.github.com>"
  CACHE STRING "Maintainer of the Debian package, in its changelog too")

# Directories made on the way get the usual mode, whatever the installer's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(TARGET dotveil)
  install(TARGETS dotveil RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET dotveil-cli)
  install(TARGETS dotveil-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The sample cover and watermark, to try the programs on (share/dotveil/samples).
install(FILES samples/cover.bmp samples/watermark.bmp DESTINATION ${CMAKE_INSTALL_DATADIR}/dotveil/samples)
install(FILES res/desktop/${DOTVEIL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES res/desktop/${DOTVEIL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 32 48 64 128 256)
  install(FILES res/icons/dotveil-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${DOTVEIL_APP_ID}.png)
endforeach()

# Manual pages: every man/*.1 is a section-1 page, installed compressed (gzip -n keeps
# the file free of names and times, so two builds give the same bytes).
file(GLOB dotveil_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.1)
set(dotveil_man_compressed)
foreach(page IN LISTS dotveil_man_pages)
  get_filename_component(name ${page} NAME)
  set(copy ${CMAKE_BINARY_DIR}/man/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${page} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${page} VERBATIM)
  list(APPEND dotveil_man_compressed ${copy}.gz)
endforeach()
add_custom_target(dotveil_man ALL DEPENDS ${dotveil_man_compressed})
install(FILES ${dotveil_man_compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The licence in the machine-readable form Debian reads, made from LICENSE, and the
# release notes, both under the package's own name.
set(dotveil_docdir ${CMAKE_INSTALL_DATADIR}/doc/dotveil)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${license_text}")
set(license_holder "${CMAKE_MATCH_1}")
string(FIND "${license_text}" "Permission is hereby granted" grant_at)
string(SUBSTRING "${license_text}" ${grant_at} -1 license_grant)
string(STRIP "${license_grant}" license_grant)
string(REGEX REPLACE "\n\n" "\n.\n" license_grant "${license_grant}")
string(REGEX REPLACE "\n" "\n " license_grant "${license_grant}")
file(WRITE ${CMAKE_BINARY_DIR}/doc/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${DOTVEIL_INTERNAL_NAME}
Upstream-Contact: ${DOTVEIL_BUG_URL}
Source: ${DOTVEIL_HOMEPAGE_URL}

Files: *
Copyright: ${license_holder}
License: Expat
 ${license_grant}
")
install(FILES ${CMAKE_BINARY_DIR}/doc/copyright DESTINATION ${dotveil_docdir})

# CHANGELOG.md in the form of a Debian changelog: each "## VERSION — YYYY-MM-DD" section
# becomes an entry, each paragraph and each "- " item a starred line.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md)
file(READ ${CMAKE_SOURCE_DIR}/CHANGELOG.md changelog_text)
string(REPLACE ";" "${DOTVEIL_SEMICOLON}" changelog_text "${changelog_text}")
string(REPLACE "\n" ";" changelog_lines "${changelog_text}")
set(debian_changelog "")
set(entry_trailer "")
set(item "")
set(weekdays Sun Mon Tue Wed Thu Fri Sat)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
macro(dotveil_flush_item)
  if(NOT item STREQUAL "")
    dotveil_wrap("* ${item}" 76 "  " wrapped)
    string(REPLACE "\n" "\n  " wrapped "${wrapped}")
    string(APPEND debian_changelog "  ${wrapped}\n")
    set(item "")
  endif()
endmacro()
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^## ([^ ]+) .* ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])")
    dotveil_flush_item()
    string(APPEND debian_changelog "${entry_trailer}")
    set(entry_version "${CMAKE_MATCH_1}")
    set(year "${CMAKE_MATCH_2}")
    math(EXPR month "1${CMAKE_MATCH_3} - 100")
    math(EXPR day "1${CMAKE_MATCH_4} - 100")
    # Day of the week (Sakamoto's method).
    math(EXPR month_index "${month} - 1")
    list(GET month_offsets ${month_index} offset)
    set(y ${year})
    if(month LESS 3)
      math(EXPR y "${y} - 1")
    endif()
    math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
    list(GET weekdays ${weekday} weekday_name)
    list(GET months ${month_index} month_name)
    string(APPEND debian_changelog "dotveil (${entry_version}) unstable; urgency=medium\n\n")
    set(entry_trailer
      "\n -- ${DOTVEIL_PACKAGE_MAINTAINER}  ${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000\n\n")
  elseif(entry_trailer STREQUAL "")
    # The introduction before the first release.
  elseif(line MATCHES "^- (.*)")
    dotveil_flush_item()
    set(item "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[ \t]*$")
    dotveil_flush_item()
  else()
    string(APPEND item " ${line}")
  endif()
endforeach()
dotveil_flush_item()
string(APPEND debian_changelog "${entry_trailer}")
string(STRIP "${debian_changelog}" debian_changelog)
string(REPLACE "${DOTVEIL_SEMICOLON}" ";" debian_changelog "${debian_changelog}")
file(WRITE ${CMAKE_BINARY_DIR}/doc/changelog.in "${debian_changelog}\n")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/doc/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog
  COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/doc/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.in VERBATIM)
add_custom_target(dotveil_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${dotveil_docdir})

# The library's development package carries both under its own name too.
install(FILES ${CMAKE_BINARY_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dotveil-dev COMPONENT development)
