# moltenbox_debian_changelog(INPUT OUTPUT PACKAGE MAINTAINER)
#
# Writes the Debian changelog of the package (OUTPUT) from the project's
# Keep a Changelog file (INPUT): one
# entry per "## [VERSION] - YYYY-MM-DD" section, its "### Kind" headings as
# "  Kind:" lines, its "- " items as "  * " items with their continuation
# lines, and any other text as is, indented by two. An "Unreleased" section
# is left out: the package is always a release. Lines of CHANGELOG.md are
# kept within 76 characters, so that these stay within Debian's 80.

# The English day of the week of YYYY-MM-DD (Zeller's congruence), which a
# Debian changelog's date must name and lintian checks.
function(moltenbox_weekday year month day out)
  if(month LESS 3)
    math(EXPR month "${month} + 12")
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR k "${year} % 100")
  math(EXPR j "${year} / 100")
  math(EXPR h "(${day} + (13 * (${month} + 1)) / 5 + ${k} + ${k} / 4 + ${j} / 4 + 5 * ${j}) % 7")
  set(names Sat Sun Mon Tue Wed Thu Fri)
  list(GET names ${h} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(moltenbox_debian_changelog input output package maintainer)
  # Split into lines without CMake's list rules getting in the way: its
  # separator ";" and its brackets, which would join lines, are swapped out.
  file(READ ${input} text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<lbracket>" text "${text}")
  string(REPLACE "]" "<rbracket>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(result "")
  set(entry "")     # the body of the entry being built
  set(trailer "")   # its closing line
  set(in_entry OFF)
  foreach(line IN LISTS lines)
    string(REPLACE "<semicolon>" ";" line "${line}")
    string(REPLACE "<lbracket>" "[" line "${line}")
    string(REPLACE "<rbracket>" "]" line "${line}")
    if(line MATCHES "^## \\[([0-9A-Za-z.+~-]+)\\]( - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]))?")
      if(in_entry)
        string(STRIP "${entry}" entry)
        string(APPEND result "${header}\n\n  ${entry}\n\n${trailer}\n\n")
      endif()
      set(version ${CMAKE_MATCH_1})
      if(version STREQUAL "Unreleased")
        set(in_entry OFF)
        continue()
      endif()
      if(NOT CMAKE_MATCH_2)
        message(FATAL_ERROR "${input}: the entry of ${version} has no date")
      endif()
      set(year ${CMAKE_MATCH_3})
      set(month ${CMAKE_MATCH_4})
      set(day ${CMAKE_MATCH_5})
      math(EXPR m "${month} - 1")
      list(GET months ${m} month_name)
      moltenbox_weekday(${year} ${month} ${day} weekday)
      set(header "${package} (${version}) unstable; urgency=medium")
      set(trailer " -- ${maintainer}  ${weekday}, ${day} ${month_name} ${year} 00:00:00 +0000")
      set(entry "")
      set(in_entry ON)
    elseif(NOT in_entry OR line MATCHES "^\\[[^\\[]+\\]: ")
      # The text before the first release, and link references.
    elseif(line MATCHES "^### (.*)")
      string(APPEND entry "\n  ${CMAKE_MATCH_1}:\n")
    elseif(line MATCHES "^- (.*)")
      string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.*)")
      string(APPEND entry "    ${CMAKE_MATCH_1}\n")
    elseif(line STREQUAL "")
      string(APPEND entry "\n")
    else()
      string(APPEND entry "  ${line}\n")
    endif()
  endforeach()
  if(in_entry)
    string(STRIP "${entry}" entry)
    string(APPEND result "${header}\n\n  ${entry}\n\n${trailer}\n")
  endif()
  if(result STREQUAL "")
    message(FATAL_ERROR "${input}: no released entry")
  endif()
  # Blank lines in runs of more than one say nothing in a Debian changelog.
  string(REGEX REPLACE "\n\n\n+" "\n\n" result "${result}")
  file(WRITE ${output} "${result}")
endfunction()
