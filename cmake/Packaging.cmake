# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local     the binary, its manual page, the
#                                                 bash completion and the documents
#   cpack --config build/CPackConfig.cmake -B build    build/quillane_1.20_<arch>.deb
#
# Only the product is installed: the tests and benchmarks have no install rules.

include(GNUInstallDirs)

install(TARGETS quillane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/quillane.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completions/quillane.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME quillane)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/SECURITY.md
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quillane developers")
set(CPACK_PACKAGE_CONTACT "Quillane developers <dev@quillane.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quillane.org")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "encrypt and decrypt files under a key or pass-phrase (Blowfish-CBC)")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Quillane encrypts a file into a new file or in place, encrypts text typed at\n"
    "the keyboard, and decrypts to a new file or onto the screen through a pager.\n"
    "The secret is a key of 8 to 16 characters or a pass-phrase of 32 or more,\n"
    "typed twice with masked echo or given on the command line. Files are an\n"
    "8-byte initialisation vector, Blowfish-CBC blocks and a short trailer; they\n"
    "can also be read with openssl. An incomplete output is overwritten and\n"
    "deleted when a run fails, and secrets are wiped from memory.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME quillane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CPACK_PACKAGE_HOMEPAGE_URL}")
# The dependencies come from the binary itself when dpkg-shlibdeps (dpkg-dev) and
# file, which CPack needs to find the binaries, are there; otherwise they are
# those of a build on Debian 12.
find_program(QUILLANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QUILLANE_FILE file)
if(QUILLANE_DPKG_SHLIBDEPS AND QUILLANE_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6, libgcc-s1")
endif()

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "__pycache__")

include(CPack)
