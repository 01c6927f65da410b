# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE in
# packaging.cmake).
#
# Two builds of one commit give the same package: every time in it is the
# time of that commit.  CPack gives SOURCE_DATE_EPOCH to every entry of the
# zip and of the .deb (its ar members and both of its tar files); a caller
# who sets it (Debian's reproducible-builds way) chooses the time instead.
# A tree without git's history takes the date of the changelog's latest
# entry, as Debian's own tools do.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${CPACK_LUMIVANE_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    execute_process(COMMAND dpkg-parsechangelog -l ${CPACK_LUMIVANE_SOURCE_DIR}/packaging/changelog
                            -S Timestamp
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
  endif()
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time for the package's files: ${CPACK_LUMIVANE_SOURCE_DIR} has no "
                        "git history, and dpkg-parsechangelog cannot read packaging/changelog; "
                        "set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
