# Tests of the releases: the Windows zip that make dist makes, unpacked and
# run under Wine; the install into a prefix; the .deb read as Debian's
# policy asks (in the Linux build without sanitizers, the one make deb
# packs), and installed into this machine and removed again.  Each makes
# its package itself, with CPack, in a folder of its own.  The notices each
# package ships against what its programs are made of; two clean clones
# packing the same bytes.  Then kdat's manual page against kdat's own
# help.  Included from tests/CMakeLists.txt.

if(WIN32)
  set(t ${LUMIVANE_TEST_PREFIX}.release.zip)
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/check_zip.py
                   --build ${CMAKE_BINARY_DIR} --cpack ${CMAKE_CPACK_COMMAND}
                   --version ${PROJECT_VERSION} --objdump ${CMAKE_OBJDUMP}
                   --icon ${PREFLIGHT_ICON} --work ${E2E_WORK}/release-zip)
  lumivane_test_env(${t})
  # preflight.exe is run too, and reads the prefix's registry
  set_tests_properties(${t} PROPERTIES RESOURCE_LOCK wine_registry)
  lumivane_timeout(900 ${t})
endif()

# What each build's programs carry of other people's code, read from their
# links, against the notices its package ships (packaging/third_party.py);
# and two clean clones of the commit, each packing its package, giving the
# same bytes.  In the builds that make dist and make deb pack.
if(WIN32 OR NOT (LUMIVANE_SANITIZE OR LUMIVANE_TSAN))
  if(WIN32)
    set(kind win32)
    set(notices ${CMAKE_BINARY_DIR}/dist-text/THIRD-PARTY-NOTICES.txt)
  else()
    set(kind native)
    set(notices ${CMAKE_BINARY_DIR}/doc/copyright)
  endif()
  set(t ${LUMIVANE_TEST_PREFIX}.release.notices)
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/check_notices.py ${kind}
                   --build ${CMAKE_BINARY_DIR} --ninja ${CMAKE_MAKE_PROGRAM} --notices ${notices})
  lumivane_timeout(60 ${t})
  set(t ${LUMIVANE_TEST_PREFIX}.release.reproducible)
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/check_reproducible.py ${kind}
                   --cmake ${CMAKE_COMMAND} --cpack ${CMAKE_CPACK_COMMAND}
                   --work ${E2E_WORK}/release-reproducible)
  set_tests_properties(${t} PROPERTIES SKIP_RETURN_CODE 77)
  lumivane_timeout(1200 ${t})
endif()

if(NOT WIN32 AND NOT LUMIVANE_SANITIZE)
  set(t ${LUMIVANE_TEST_PREFIX}.release.install)
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/check_install.py prefix
                   --build ${CMAKE_BINARY_DIR} --cmake ${CMAKE_COMMAND}
                   --version ${PROJECT_VERSION} --work ${E2E_WORK}/release-install)
  lumivane_timeout(300 ${LUMIVANE_TEST_PREFIX}.release.install)
  set(t ${LUMIVANE_TEST_PREFIX}.release.deb)
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/check_install.py deb
                   --build ${CMAKE_BINARY_DIR} --cpack ${CMAKE_CPACK_COMMAND}
                   --version ${PROJECT_VERSION} --work ${E2E_WORK}/release-deb)
  # its turn at dpkg may wait for another checkout's run
  set_tests_properties(${t} PROPERTIES SKIP_RETURN_CODE 77)
  lumivane_timeout(900 ${t})
  if(NOT LUMIVANE_TSAN)
    # Debian's own Python, which sees Debian's python3-debian (the build's
    # Python may be another one, such as a pyenv's)
    find_program(LUMIVANE_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
    if(NOT LUMIVANE_DEBIAN_PYTHON)
      set(LUMIVANE_DEBIAN_PYTHON ${Python3_EXECUTABLE})
    endif()
    set(t ${LUMIVANE_TEST_PREFIX}.release.deb_policy)
    add_test(NAME ${t}
             COMMAND ${LUMIVANE_DEBIAN_PYTHON} ${E2E_DIR}/check_deb.py
                     --build ${CMAKE_BINARY_DIR} --cpack ${CMAKE_CPACK_COMMAND}
                     --version ${PROJECT_VERSION} --work ${E2E_WORK}/release-deb-policy)
    set_tests_properties(${t} PROPERTIES SKIP_RETURN_CODE 77)
    lumivane_timeout(600 ${t})
  endif()
endif()

# kdat(1) keeps up with kdat: every command and option the built program
# shows in its help has its entry in the manual page's source.
if(NOT WIN32)
  set(t ${LUMIVANE_TEST_PREFIX}.man.kdat)
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/check_man_kdat.py --kdat $<TARGET_FILE:kdat>
                   --page ${PROJECT_SOURCE_DIR}/packaging/man/kdat.1.in)
  lumivane_timeout(60 ${t})
endif()

# kdat's completion scripts: bash's driven at a TAB case by case, zsh's and
# PowerShell's parsed by those shells where they are installed.
if(NOT WIN32)
  set(t ${LUMIVANE_TEST_PREFIX}.completion.kdat)
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/check_completion.py --kdat $<TARGET_FILE:kdat>
                   --work ${E2E_WORK}/completion)
  lumivane_timeout(120 ${t})
endif()
