# What is installed besides the program, and the Debian package made of it
# (cpack -G DEB, or the "package" workflow preset).
#
# The version is written in the project() call: the manual pages' headers
# carry @PROJECT_VERSION@ and are configured here, and the package takes
# PROJECT_VERSION itself. CHANGELOG.md writes the version out, for its
# readers; tests/version_check.cmake checks that it agrees.
include(${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake)

# The project's address for the package and for security reports; its
# domain is a reserved name until the project has one of its own.
set(MOLTENBOX_MAINTAINER "MOLTENBOX developers <developers@moltenbox.example>"
    CACHE STRING "Maintainer of the package: name <address>")

find_program(MOLTENBOX_GZIP gzip REQUIRED)

set(doc_build ${PROJECT_BINARY_DIR}/doc)
# The one list of what is installed besides the programs: the manual pages
# and the documents. doc/manual-pages.txt and doc/documents.txt in the build
# directory hold the installed names, for scripts/install-check and
# scripts/package-check.
set(manual_pages moltenbox.1 moltenbox-cli.1)
set(documents ${doc_build}/copyright ${doc_build}/changelog.gz README.md SECURITY.md
              docs/security.md docs/file-formats.md docs/performance.md)

foreach(page ${manual_pages})
  configure_file(${page} ${doc_build}/${page} @ONLY)
endforeach()
configure_file(packaging/copyright ${doc_build}/copyright @ONLY)
# Read here, not configured: a change to it must configure anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
moltenbox_debian_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${doc_build}/changelog
                           ${PROJECT_NAME} "${MOLTENBOX_MAINTAINER}")

# Debian compresses manual pages and changelogs with gzip -9, without the
# name and time stamp (-n) so that the package is reproducible.
set(compressed ${doc_build}/changelog.gz)
set(uncompressed ${doc_build}/changelog)
foreach(page ${manual_pages})
  list(APPEND compressed ${doc_build}/${page}.gz)
  list(APPEND uncompressed ${doc_build}/${page})
endforeach()
add_custom_command(
  OUTPUT ${compressed}
  COMMAND ${MOLTENBOX_GZIP} -9nkf ${manual_pages} changelog
  DEPENDS ${uncompressed}
  WORKING_DIRECTORY ${doc_build}
  VERBATIM)
add_custom_target(moltenbox_docs ALL DEPENDS ${compressed})

set(installed_pages "")
foreach(page ${manual_pages})
  install(FILES ${doc_build}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  string(APPEND installed_pages "${page}.gz\n")
endforeach()
set(installed_documents "")
foreach(document ${documents})
  get_filename_component(name ${document} NAME)
  string(APPEND installed_documents "${name}\n")
endforeach()
install(FILES ${documents} DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(WRITE ${doc_build}/manual-pages.txt "${installed_pages}")
file(WRITE ${doc_build}/documents.txt "${installed_documents}")
# moltenbox-cli's completions, where each shell looks for a command's
# completion when first used: bash-completion's folder, Debian's zsh
# vendor folder (on zsh's fpath there) and fish's vendor folder.
install(FILES completions/moltenbox-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES completions/_moltenbox-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES completions/moltenbox-cli.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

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
set(CPACK_MOLTENBOX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_time.cmake)
include(CPack)
