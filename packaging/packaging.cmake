# Releases: what `cmake --install` puts where, the Windows programs' version
# resources, and the packages CPack makes from that install: a zip of the
# four .exe files on Windows, a .deb on Linux.  Included from the top-level
# CMakeLists.txt once the programs are defined.
#
# The version is the one on the project() line of the top-level
# CMakeLists.txt and is written nowhere else: the version resources, the
# manual pages, the packages and their file names all take it from there.
# (kdat's --version is given it by the top-level CMakeLists.txt.)

set(LUMIVANE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(LUMIVANE_CONTACT "the Lumivane team <maintainers@lumivane.example>")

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
  lumivane_version_resource(kdat "Lumivane KDAT archive tool: list, test, extract, pack, update")
  target_sources(unpacker PRIVATE ${LUMIVANE_VERSION_DIR}/unpacker_version.rc)
  target_sources(kdat PRIVATE ${LUMIVANE_VERSION_DIR}/kdat_version.rc)
  target_sources(aftercare PRIVATE ${LUMIVANE_VERSION_DIR}/aftercare_version.rc)
  target_include_directories(preflight PRIVATE ${LUMIVANE_VERSION_DIR})

  # ---- the zip: the programs at its top, a readme and the licence -----------
  # Plain text for Windows: CR LF line ends, .txt names.
  set(LUMIVANE_TEXT_DIR ${CMAKE_BINARY_DIR}/dist-text)
  configure_file(${LUMIVANE_PACKAGING_DIR}/README-windows.txt.in
                 ${LUMIVANE_TEXT_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${LUMIVANE_TEXT_DIR}/LICENSE.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS unpacker preflight aftercare kdat RUNTIME DESTINATION .)
  install(FILES ${LUMIVANE_TEXT_DIR}/README.txt ${LUMIVANE_TEXT_DIR}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  # ---- bin/, a manual page each, the licence --------------------------------
  include(GNUInstallDirs)
  set(LUMIVANE_MAN_DIR ${CMAKE_BINARY_DIR}/man)
  set(LUMIVANE_MAN_PAGES)
  foreach(program IN ITEMS unpacker preflight aftercare kdat)
    configure_file(${LUMIVANE_PACKAGING_DIR}/man/${program}.1.in
                   ${LUMIVANE_MAN_DIR}/${program}.1 @ONLY)
    # compressed, as Debian keeps manual pages
    file(ARCHIVE_CREATE OUTPUT ${LUMIVANE_MAN_DIR}/${program}.1.gz
         PATHS ${LUMIVANE_MAN_DIR}/${program}.1 FORMAT raw COMPRESSION GZip
         COMPRESSION_LEVEL 9)
    list(APPEND LUMIVANE_MAN_PAGES ${LUMIVANE_MAN_DIR}/${program}.1.gz)
  endforeach()
  install(TARGETS unpacker preflight aftercare kdat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${LUMIVANE_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lumivane
          RENAME copyright)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME lumivane)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION games)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LUMIVANE_CONTACT})
  # the shared libraries' packages, found by dpkg-shlibdeps; SQLite (the
  # registry store's) at least at the version that refuses a link where the
  # database should be, which no symbol that dpkg-shlibdeps sees tells
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-0 (>= 3.31)")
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
opens the suite's documentation; kdat lists, tests, extracts, packs and
updates KDAT archives.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/dist)
set(CPACK_STRIP_FILES ON)
include(CPack)
