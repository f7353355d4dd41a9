# What is installed besides the program, and the Debian package made of it
# (cpack -G DEB, or the "package" workflow preset).
#
# The version is written in one place, the project() call: the manual page's
# header and the newest changelog entry carry @PROJECT_VERSION@ and are
# configured here, and the package takes PROJECT_VERSION itself.
include(${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake)

# The project's address for the package and for security reports; its
# domain is a reserved name until the project has one of its own.
set(MOLTENBOX_MAINTAINER "MOLTENBOX developers <developers@moltenbox.example>"
    CACHE STRING "Maintainer of the package: name <address>")

find_program(MOLTENBOX_GZIP gzip REQUIRED)

set(doc_build ${PROJECT_BINARY_DIR}/doc)
configure_file(moltenbox.1 ${doc_build}/moltenbox.1 @ONLY)
configure_file(moltenbox-cli.1 ${doc_build}/moltenbox-cli.1 @ONLY)
configure_file(CHANGELOG.md ${doc_build}/CHANGELOG.md @ONLY)
configure_file(packaging/copyright ${doc_build}/copyright @ONLY)
moltenbox_debian_changelog(${doc_build}/CHANGELOG.md ${doc_build}/changelog
                           ${PROJECT_NAME} "${MOLTENBOX_MAINTAINER}")

# Debian compresses manual pages and changelogs with gzip -9, without the
# name and time stamp (-n) so that the package is reproducible.
add_custom_command(
  OUTPUT ${doc_build}/moltenbox.1.gz ${doc_build}/moltenbox-cli.1.gz ${doc_build}/changelog.gz
  COMMAND ${MOLTENBOX_GZIP} -9nkf moltenbox.1 moltenbox-cli.1 changelog
  DEPENDS ${doc_build}/moltenbox.1 ${doc_build}/moltenbox-cli.1 ${doc_build}/changelog
  WORKING_DIRECTORY ${doc_build}
  VERBATIM)
add_custom_target(moltenbox_docs ALL DEPENDS ${doc_build}/moltenbox.1.gz
                                             ${doc_build}/moltenbox-cli.1.gz ${doc_build}/changelog.gz)

install(FILES ${doc_build}/moltenbox.1.gz ${doc_build}/moltenbox-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks for a command's completion when first used.
install(FILES completions/moltenbox-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${doc_build}/copyright ${doc_build}/changelog.gz README.md SECURITY.md docs/security.md
              docs/file-formats.md docs/performance.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MOLTENBOX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MOLTENBOX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single-user password manager for the text terminal")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
MOLTENBOX keeps a vault of named entries, each a user name and a
passphrase, behind one master account. A numbered menu in the terminal
lists the entries, shows one, creates one with a passphrase of the user's
own or a generated one, or generates a random password. A second program,
moltenbox-cli, works on the same files from the command line and from
scripts: it also edits and removes entries, changes the master password,
checks and salvages a damaged vault, and backs up and restores it.

The program keeps its files in the directory res of the working directory,
which the user creates. They are protected only by a repeating-key XOR of
the master password, kept so that existing files stay readable: anyone who
can read them can recover every passphrase. Keep res on an encrypted disk,
readable by its owner alone, and read /usr/share/doc/moltenbox/security.md.
]=])
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_MOLTENBOX_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip_notes.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
