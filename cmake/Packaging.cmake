# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local     the binary, its manual page, the
#                                                 completions for bash, zsh and fish
#                                                 and the documents
#   cpack --config build/CPackConfig.cmake -B build    build/quillane_1.20_<arch>.deb
#
# Only the product is installed: the tests and benchmarks have no install rules.
# The documents a Debian package must carry are made at build time: the manual
# page and the changelog (from CHANGELOG.md) compressed with gzip -9n, which keeps
# no name or time in the file, and the copyright file in the machine-readable
# format, from LICENSE.

include(GNUInstallDirs)

set(QUILLANE_MAINTAINER "Quillane developers <dev@quillane.org>")
set(doc_out ${PROJECT_BINARY_DIR}/package-docs)

install(TARGETS quillane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cmake --install --strip, and every package) also drops the
# compilers' .comment and the .note sections no loader reads; plain strip keeps them.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillane\"
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"objcopy could not remove the unneeded sections\")
      endif()
    endif()")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/completions/quillane.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME quillane)
# zsh reads share/zsh/site-functions under its own prefix, and
# /usr/local/share/zsh/site-functions everywhere; Debian's zsh reads no
# site-functions under /usr, but vendor-completions, where its packages put
# theirs. So cmake --install puts _quillane in QUILLANE_ZSH_COMPLETION_DIR and
# the package (the component debian_zsh, which only CPack installs) in
# vendor-completions.
set(QUILLANE_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions CACHE STRING
    "Where cmake --install puts the zsh completion, relative to the prefix")
install(FILES ${PROJECT_SOURCE_DIR}/completions/_quillane
        DESTINATION ${QUILLANE_ZSH_COMPLETION_DIR} COMPONENT zsh_site_functions)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_quillane
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions
        COMPONENT debian_zsh EXCLUDE_FROM_ALL)
# fish's own place for completions that come with a program, in every prefix.
install(FILES ${PROJECT_SOURCE_DIR}/completions/quillane.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/SECURITY.md
              ${PROJECT_SOURCE_DIR}/docs/format.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The copyright file: the licence of LICENSE ("MIT", which Debian calls Expat),
# its copyright line, and its text with each line indented and empty lines as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" license_copyright "${license_text}")
set(license_copyright "${CMAKE_MATCH_1}")
string(FIND "${license_text}" "Permission is hereby granted" license_start)
string(SUBSTRING "${license_text}" ${license_start} -1 license_body)
string(STRIP "${license_body}" license_body)
string(REPLACE "\n" "\n " license_body "${license_body}")
string(REPLACE "\n \n" "\n .\n" license_body "${license_body}")
file(CONFIGURE OUTPUT ${doc_out}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quillane
Upstream-Contact: ${QUILLANE_MAINTAINER}
Source: https://quillane.org

Files: *
Copyright: ${license_copyright}
License: Expat

License: Expat
 ${license_body}
" @ONLY)
install(FILES ${doc_out}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

find_program(QUILLANE_GZIP gzip)
find_program(QUILLANE_AWK NAMES awk mawk gawk)
if(QUILLANE_GZIP AND QUILLANE_AWK)
  add_custom_command(
      OUTPUT ${doc_out}/quillane.1.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/quillane.1 ${doc_out}/quillane.1
      COMMAND ${QUILLANE_GZIP} -9nf ${doc_out}/quillane.1
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/quillane.1
      COMMENT "Compressing the manual page"
      VERBATIM)
  add_custom_command(
      OUTPUT ${doc_out}/changelog.gz
      COMMAND ${QUILLANE_AWK} -v package=quillane -v "maintainer=${QUILLANE_MAINTAINER}"
              -v output=${doc_out}/changelog -f ${PROJECT_SOURCE_DIR}/cmake/debian-changelog.awk
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
      COMMAND ${QUILLANE_GZIP} -9nf ${doc_out}/changelog
      DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian-changelog.awk
      COMMENT "Making the package changelog from CHANGELOG.md"
      VERBATIM)
  add_custom_target(quillane_package_docs ALL
                    DEPENDS ${doc_out}/quillane.1.gz ${doc_out}/changelog.gz)
  install(FILES ${doc_out}/quillane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${doc_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  message(STATUS "gzip or awk not found: installing the manual page uncompressed, no changelog.gz")
  install(FILES ${PROJECT_SOURCE_DIR}/docs/quillane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quillane developers")
set(CPACK_PACKAGE_CONTACT "${QUILLANE_MAINTAINER}")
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
# One package from what every install rule without a component installs and
# the Debian place of the zsh completion; not the zsh_site_functions component.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};quillane;Unspecified;/;${PROJECT_BINARY_DIR};quillane;debian_zsh;/")

set(CPACK_DEBIAN_PACKAGE_NAME quillane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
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
# The repository (.git is a file in a worktree), build directories, Python caches.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "__pycache__")

include(CPack)
