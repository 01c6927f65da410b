# Run by cpack once the package's files are staged, before the .deb is made
# from them (CPACK_PRE_BUILD_SCRIPTS in packaging.cmake).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# The folders that the staging made have the umask of whoever runs cpack
# (CMake applies it to every folder it makes on the way): a private umask
# would give a package whose folders no user can enter.  Debian's are 0755.
file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
file(CHMOD ${CPACK_TEMPORARY_DIRECTORY} ${staged} DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# CPack's dpkg-shlibdeps works in the staging folder and reads
# debian/shlibs.local there: Debian's own way for a package to ask more of
# a library than the symbols it links tell.  So the library's package is
# named once in Depends, at the version asked.  CPack removes debian/ again
# before it packs: the file is not shipped.
file(WRITE ${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local "${CPACK_LUMIVANE_SHLIBS_LOCAL}\n")
