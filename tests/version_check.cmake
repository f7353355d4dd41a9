# The version is the one of the project() call of CMakeLists.txt. This check,
# run by CTest, proves that the manual pages' headers, the Debian changelog
# and the package were configured with it, that the source manual pages
# carry the placeholder instead of a version of their own, and that the
# newest released entry of CHANGELOG.md, which writes the version out for
# its readers, names the same version.
#   cmake -DVERSION=... -DSOURCE_DIR=... -DBINARY_DIR=... -P version_check.cmake
set(failures "")

# expect(FILE REGEX WHAT): the first line of FILE that starts like REGEX's
# first five characters must match REGEX in full.
function(expect file start regex what)
  file(STRINGS ${file} lines REGEX "${start}" LIMIT_COUNT 1)
  if(NOT lines MATCHES "${regex}")
    set(failures "${failures}  ${what}: '${lines}' in ${file}\n" PARENT_SCOPE)
  endif()
endfunction()

string(REPLACE "." "[.]" v "${VERSION}")
set(placeholder "@PROJECT_VERSION@")

expect(${SOURCE_DIR}/moltenbox.1 "^[.]TH " "^[.]TH MOLTENBOX 1 [0-9-]+ \"moltenbox ${placeholder}\" "
       "the source manual page writes a version of its own")
expect(${BINARY_DIR}/doc/moltenbox.1 "^[.]TH " "^[.]TH MOLTENBOX 1 [0-9-]+ \"moltenbox ${v}\" "
       "the manual page is not of version ${VERSION}")
expect(${SOURCE_DIR}/moltenbox-cli.1 "^[.]TH " "^[.]TH MOLTENBOX-CLI 1 [0-9-]+ \"moltenbox ${placeholder}\" "
       "the source manual page of moltenbox-cli writes a version of its own")
expect(${BINARY_DIR}/doc/moltenbox-cli.1 "^[.]TH " "^[.]TH MOLTENBOX-CLI 1 [0-9-]+ \"moltenbox ${v}\" "
       "the manual page of moltenbox-cli is not of version ${VERSION}")
# The newest released entry: an "Unreleased" section above it is skipped.
expect(${SOURCE_DIR}/CHANGELOG.md "^## [[][^U]" "^## [[]${v}[]] - [0-9]+-[0-9]+-[0-9]+$"
       "CHANGELOG.md's newest entry is not ${VERSION}")
expect(${BINARY_DIR}/doc/changelog "^moltenbox " "^moltenbox [(]${v}[)] unstable.* urgency=medium$"
       "the Debian changelog's newest entry is not ${VERSION}")
expect(${BINARY_DIR}/CPackConfig.cmake "^set[(]CPACK_PACKAGE_VERSION "
       "^set[(]CPACK_PACKAGE_VERSION \"${v}\"[)]$" "the package is not of version ${VERSION}")

if(failures)
  message(FATAL_ERROR "The version does not agree everywhere:\n${failures}")
endif()
message(STATUS "version ${VERSION} everywhere")
