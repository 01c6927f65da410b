# Run by cpack once it has made the package (CPACK_POST_BUILD_SCRIPTS in
# packaging.cmake).
#
# The package is written again by fixed_package.py, so that its bytes
# depend on its files alone: CPack takes the zip's files in the order the
# file system lists them and records the uid and gid of whoever runs it,
# and gives the .deb's ar members the modes of that user's umask.  Then
# the package's SHA-256 goes into SHA256SUMS beside it, one line a file as
# sha256sum writes it ("HASH  NAME"), for `sha256sum -c SHA256SUMS`; the
# lines of other packages already there are kept.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_LUMIVANE_PYTHON} ${CPACK_LUMIVANE_PACKAGING_DIR}/fixed_package.py
                          ${package} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "fixed_package.py could not write ${package} again")
  endif()
  get_filename_component(name ${package} NAME)
  file(SHA256 ${package} hash)
  # the package is still in CPack's own folder: the file goes where it is put
  set(sums ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS)
  set(lines)
  if(EXISTS ${sums})
    file(STRINGS ${sums} lines)
    list(FILTER lines EXCLUDE REGEX "^[0-9a-f]+  ${name}$")
  endif()
  list(APPEND lines "${hash}  ${name}")
  list(SORT lines)
  list(JOIN lines "\n" text)
  file(WRITE ${sums} "${text}\n")
endforeach()
