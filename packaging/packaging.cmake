# Releases: what `cmake --install` puts where, the Windows programs' version
# resources, and the packages CPack makes from that install: a zip of the
# four .exe files on Windows, a .deb on Linux (with the documentation that
# Debian asks of a package: changelog, copyright, manual pages).  Included from the top-level
# CMakeLists.txt once the programs are defined.
#
# The version is the one on the project() line of the top-level
# CMakeLists.txt and is written nowhere else: the version resources, the
# manual pages, the packages and their file names all take it from there.
# (kdat's --version is given it by the top-level CMakeLists.txt.)

set(LUMIVANE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(LUMIVANE_CONTACT "the Lumivane team <maintainers@lumivane.example>")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# ---- what the programs are built from ----------------------------------------
# Each program's link writes its map: every static library and object file
# it took, which tests/e2e/check_notices.py holds against the list of the
# code of others (third_party.py) and the notices that this build ships.
set(LUMIVANE_PROGRAMS unpacker preflight aftercare kdat)
set(LUMIVANE_LINK_MAPS ${CMAKE_BINARY_DIR}/link-maps)
file(MAKE_DIRECTORY ${LUMIVANE_LINK_MAPS})
foreach(program IN LISTS LUMIVANE_PROGRAMS)
  target_link_options(${program} PRIVATE LINKER:-Map=${LUMIVANE_LINK_MAPS}/${program}.map)
endforeach()

# The notices of the code of others that this build's programs carry, made
# from third_party.py and the copyright files of Debian's packages.
function(lumivane_notices build out)
  get_filename_component(folder ${out} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${LUMIVANE_PACKAGING_DIR}/notices.py ${build}
                          --version ${PROJECT_VERSION} --out ${out} --depends ${out}.depends
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "packaging/notices.py could not write the notices (see above)")
  endif()
  file(STRINGS ${out}.depends read)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${read})
endfunction()

if(WIN32)
  # ---- version resources ----------------------------------------------------
  # One script per program from version.rc.in, with the program's own
  # description.  A program without a resource script of its own gets the
  # generated one as its script; preflight's own script (its icon) includes
  # preflight_version.rc, so that the program keeps one resource script.
  enable_language(RC)
  set(LUMIVANE_VERSION_DIR ${CMAKE_BINARY_DIR}/version)
  function(lumivane_version_resource program description)
    set(LUMIVANE_PROGRAM ${program})
    set(LUMIVANE_DESCRIPTION ${description})
    configure_file(${LUMIVANE_PACKAGING_DIR}/version.rc.in
                   ${LUMIVANE_VERSION_DIR}/${program}_version.rc @ONLY)
  endfunction()
  lumivane_version_resource(unpacker "Lumivane KDAT archive extractor")
  lumivane_version_resource(preflight "Lumivane setup, first stage: game registration check")
  lumivane_version_resource(aftercare "Lumivane setup, last stage: documentation")
  lumivane_version_resource(kdat "Lumivane KDAT archive tool: list, test, extract, pack, update, delete, diff, cat, sum")
  target_sources(unpacker PRIVATE ${LUMIVANE_VERSION_DIR}/unpacker_version.rc)
  target_sources(kdat PRIVATE ${LUMIVANE_VERSION_DIR}/kdat_version.rc)
  target_sources(aftercare PRIVATE ${LUMIVANE_VERSION_DIR}/aftercare_version.rc)
  target_include_directories(preflight PRIVATE ${LUMIVANE_VERSION_DIR})
  lumivane_version_resource(kdatview "Lumivane KDAT archive browser")
  target_include_directories(kdatview PRIVATE ${LUMIVANE_VERSION_DIR})

  # ---- the zip: the programs at its top, a readme and the licence -----------
  # Plain text for Windows: CR LF line ends, .txt names.
  set(LUMIVANE_TEXT_DIR ${CMAKE_BINARY_DIR}/dist-text)
  configure_file(${LUMIVANE_PACKAGING_DIR}/README-windows.txt.in
                 ${LUMIVANE_TEXT_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${LUMIVANE_TEXT_DIR}/LICENSE.txt
                 @ONLY NEWLINE_STYLE CRLF)
  lumivane_notices(win32 ${LUMIVANE_TEXT_DIR}/THIRD-PARTY-NOTICES.txt)
  install(TARGETS unpacker preflight aftercare kdat kdatview RUNTIME DESTINATION .)
  install(FILES ${LUMIVANE_TEXT_DIR}/README.txt ${LUMIVANE_TEXT_DIR}/LICENSE.txt
                ${LUMIVANE_TEXT_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .)
  # PowerShell's completion for kdat.exe: a loader that has the kdat.exe
  # beside it write the completer from its own command table, so that the
  # two always agree (the cross build cannot run kdat.exe itself)
  configure_file(${LUMIVANE_PACKAGING_DIR}/kdat-completion.ps1 ${LUMIVANE_TEXT_DIR}/kdat-completion.ps1
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${LUMIVANE_TEXT_DIR}/kdat-completion.ps1 DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  # ---- bin/, a manual page each, the package's documentation ---------------
  # /usr/share/doc/lumivane/ holds what Debian asks of every package: the
  # licences in Debian's machine-readable form (copyright), the releases'
  # changelog, and the README.  Manual pages, the changelog and the README
  # are compressed as Debian keeps them, with gzip -9n: no name and no time
  # in the header, so that the same text always gives the same bytes.
  include(GNUInstallDirs)
  find_program(LUMIVANE_GZIP gzip REQUIRED)
  set(LUMIVANE_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
  set(LUMIVANE_COMPRESSED)
  function(lumivane_gzip source compressed)
    string(REGEX REPLACE "[.]gz$" "" plain ${compressed})
    add_custom_command(OUTPUT ${compressed}
                       COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
                       COMMAND ${LUMIVANE_GZIP} -9nf ${plain}
                       DEPENDS ${source} VERBATIM)
    set(LUMIVANE_COMPRESSED ${LUMIVANE_COMPRESSED} ${compressed} PARENT_SCOPE)
  endfunction()

  set(LUMIVANE_MAN_DIR ${CMAKE_BINARY_DIR}/man)
  set(LUMIVANE_MAN_PAGES)
  foreach(program IN ITEMS unpacker preflight aftercare kdat)
    configure_file(${LUMIVANE_PACKAGING_DIR}/man/${program}.1.in
                   ${LUMIVANE_MAN_DIR}/source/${program}.1 @ONLY)
    lumivane_gzip(${LUMIVANE_MAN_DIR}/source/${program}.1 ${LUMIVANE_MAN_DIR}/${program}.1.gz)
    list(APPEND LUMIVANE_MAN_PAGES ${LUMIVANE_MAN_DIR}/${program}.1.gz)
  endforeach()
  lumivane_gzip(${LUMIVANE_PACKAGING_DIR}/changelog ${LUMIVANE_DOC_DIR}/changelog.gz)
  lumivane_gzip(${CMAKE_SOURCE_DIR}/README.md ${LUMIVANE_DOC_DIR}/README.md.gz)
  add_custom_target(lumivane_docs ALL DEPENDS ${LUMIVANE_COMPRESSED})

  # copyright: the project's LICENSE, its notice and its terms, then the
  # notices of what is compiled into the programs (third_party.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
  if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
    message(FATAL_ERROR "LICENSE: no line \"Copyright (c) ...\" and the terms after it")
  endif()
  set(LUMIVANE_COPYRIGHT ${CMAKE_MATCH_1})
  # the terms as the continuation lines of a field: each line indented by
  # one space, an empty line written as " ."
  string(STRIP "${CMAKE_MATCH_2}" terms)
  string(REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REPLACE "\n" "\n " LUMIVANE_LICENCE_TERMS " ${terms}")
  lumivane_notices(native ${LUMIVANE_DOC_DIR}/third-party-paragraphs)
  file(READ ${LUMIVANE_DOC_DIR}/third-party-paragraphs paragraphs)
  string(STRIP "${paragraphs}" paragraphs)
  set(LUMIVANE_THIRD_PARTY)
  if(paragraphs)
    set(LUMIVANE_THIRD_PARTY "\n\n${paragraphs}")
  endif()
  configure_file(${LUMIVANE_PACKAGING_DIR}/copyright.in ${LUMIVANE_DOC_DIR}/copyright @ONLY)

  # kdat's completion for bash and zsh, written by the kdat just built
  # from its command table (completion.cmake), where each shell looks for
  # a package's own: bash-completion loads completions/kdat when kdat is
  # first completed, zsh reads _kdat from vendor-completions on its fpath.
  set(LUMIVANE_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completion)
  file(MAKE_DIRECTORY ${LUMIVANE_COMPLETION_DIR})
  set(LUMIVANE_COMPLETIONS)
  foreach(shell IN ITEMS bash zsh)
    add_custom_command(OUTPUT ${LUMIVANE_COMPLETION_DIR}/kdat.${shell}
                       COMMAND ${CMAKE_COMMAND} -DKDAT=$<TARGET_FILE:kdat> -DSHELL_NAME=${shell}
                               -DOUT=${LUMIVANE_COMPLETION_DIR}/kdat.${shell}
                               -P ${LUMIVANE_PACKAGING_DIR}/completion.cmake
                       DEPENDS kdat ${LUMIVANE_PACKAGING_DIR}/completion.cmake VERBATIM)
    list(APPEND LUMIVANE_COMPLETIONS ${LUMIVANE_COMPLETION_DIR}/kdat.${shell})
  endforeach()
  add_custom_target(lumivane_completions ALL DEPENDS ${LUMIVANE_COMPLETIONS})

  install(TARGETS unpacker preflight aftercare kdat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${LUMIVANE_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${LUMIVANE_COMPLETION_DIR}/kdat.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kdat)
  install(FILES ${LUMIVANE_COMPLETION_DIR}/kdat.zsh
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions RENAME _kdat)
  # The README and the documents it links to, docs/, as they are in the
  # source: the README's links hold in the installed folder too.
  install(FILES ${LUMIVANE_DOC_DIR}/copyright ${LUMIVANE_DOC_DIR}/changelog.gz
                ${LUMIVANE_DOC_DIR}/README.md.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumivane)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumivane/docs)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME lumivane)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # tools for a game, not a game: Debian's games are in /usr/games
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LUMIVANE_CONTACT})
  # The shared libraries' packages, found by dpkg-shlibdeps.  SQLite (the
  # registry store's) is needed at least at the version that refuses a link
  # where the database should be, which no symbol that dpkg-shlibdeps sees
  # tells: deb_staging.cmake hands dpkg-shlibdeps that version, so that
  # Depends names the package once.  It also gives the staged folders
  # Debian's permissions, whatever the umask of the one who runs cpack.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_LUMIVANE_SHLIBS_LOCAL "libsqlite3 0 libsqlite3-0 (>= 3.31)")
  set(CPACK_PRE_BUILD_SCRIPTS ${LUMIVANE_PACKAGING_DIR}/deb_staging.cmake)
  # kdat mount: libfuse3 is found by dpkg-shlibdeps; fusermount3, which
  # mounts and unmounts for a user who is not root, is fuse3's
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
  # the desktop's file chooser, and the opener of the documentation
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity, xdg-utils")
endif()

# ---- CPack: `make dist` and `make deb` run it in the build folder -----------
set(CPACK_PACKAGE_NAME Lumivane)
set(CPACK_PACKAGE_VENDOR "the Lumivane team")
set(CPACK_PACKAGE_CONTACT ${LUMIVANE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "setup and archive tools of Lumivane, the level-editing suite for Kestovar")
set(CPACK_PACKAGE_DESCRIPTION "\
unpacker extracts the game's KDAT data archives; preflight checks the
game's registration record and starts the suite's installer; aftercare
opens the suite's documentation; kdat lists, tests, extracts, packs,
updates, deletes from, compares, prints and sums KDAT archives, and mounts
them as read-only folders.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/dist)
set(CPACK_STRIP_FILES ON)
# The same bytes from every build of a commit (the time of the commit, the
# zip's order and modes), and SHA256SUMS beside each package.
set(CPACK_PROJECT_CONFIG_FILE ${LUMIVANE_PACKAGING_DIR}/cpack_project.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${LUMIVANE_PACKAGING_DIR}/release_files.cmake)
set(CPACK_LUMIVANE_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_LUMIVANE_PACKAGING_DIR ${LUMIVANE_PACKAGING_DIR})
set(CPACK_LUMIVANE_PYTHON ${Python3_EXECUTABLE})
include(CPack)
