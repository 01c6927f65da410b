# Tests of the releases: the Windows zip that make dist makes, unpacked and
# run under Wine; the install into a prefix; the .deb installed into this
# machine and removed again.  Each makes its package itself, with CPack, in
# a folder of its own.  Included from tests/CMakeLists.txt.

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
  lumivane_timeout(120 ${t})
elseif(NOT LUMIVANE_SANITIZE)
  add_test(NAME ${LUMIVANE_TEST_PREFIX}.release.install
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/check_install.py prefix
                   --build ${CMAKE_BINARY_DIR} --cmake ${CMAKE_COMMAND}
                   --version ${PROJECT_VERSION} --work ${E2E_WORK}/release-install)
  lumivane_timeout(60 ${LUMIVANE_TEST_PREFIX}.release.install)
  set(t ${LUMIVANE_TEST_PREFIX}.release.deb)
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/check_install.py deb
                   --build ${CMAKE_BINARY_DIR} --cpack ${CMAKE_CPACK_COMMAND}
                   --version ${PROJECT_VERSION} --work ${E2E_WORK}/release-deb)
  set_tests_properties(${t} PROPERTIES SKIP_RETURN_CODE 77)
  lumivane_timeout(480 ${t})
endif()
