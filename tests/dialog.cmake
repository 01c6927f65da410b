# Tests of the open-file dialog, worked as a person works it: on a virtual
# display of each test's own, Windows' dialog under Wine and the desktop's
# chooser (zenity) on Linux, and the terminal prompt on a pseudo-terminal.
# A test that finds no display server to start is reported as skipped.
# Included from tests/CMakeLists.txt.

set(DIALOG_SKIP_CODE 77)
set(DIALOG_SHOTS ${CMAKE_BINARY_DIR}/screenshots)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${E2E_DIR}/dialog_cases.py ${E2E_DIR}/run_dialog.py
             ${E2E_DIR}/terminal_cases.py ${E2E_DIR}/run_terminal.py)

if(WIN32)
  # Wine's desktop keeps the display of the first program of its wineserver,
  # and the shared prefix's server runs without one: the dialog's tests have
  # a prefix of their own, whose server each test starts afresh on its own
  # display and stops again, one test at a time.
  set(DIALOG_PREFIX_DIR ${CMAKE_BINARY_DIR}/wine-prefix-dialog)
  set(p ${LUMIVANE_TEST_PREFIX}.dialog)
  add_test(NAME ${p}.prefix_setup COMMAND ${E2E_DIR}/wine_prefix.sh setup ${DIALOG_PREFIX_DIR})
  add_test(NAME ${p}.prefix_stop COMMAND ${E2E_DIR}/wine_prefix.sh stop ${DIALOG_PREFIX_DIR})
  set_tests_properties(${p}.prefix_setup PROPERTIES FIXTURES_SETUP wine_dialog)
  set_tests_properties(${p}.prefix_stop PROPERTIES FIXTURES_CLEANUP wine_dialog)
  lumivane_timeout(600 ${p}.prefix_setup)
  lumivane_timeout(60 ${p}.prefix_stop)
endif()

execute_process(COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/run_dialog.py --mode ${E2E_MODE} --list
                OUTPUT_VARIABLE dialog_cases OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
foreach(c IN LISTS dialog_cases)
  set(t ${LUMIVANE_TEST_PREFIX}.dialog.${c})
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/run_dialog.py --mode ${E2E_MODE}
                   --unpacker $<TARGET_FILE:unpacker> --preflight $<TARGET_FILE:preflight>
                   --doubles $<TARGET_FILE:double_installer> --work ${E2E_WORK}/dialog --shots ${DIALOG_SHOTS}
                   --case ${c})
  set_tests_properties(${t} PROPERTIES SKIP_RETURN_CODE ${DIALOG_SKIP_CODE})
  lumivane_timeout(120 ${t})
  if(WIN32)
    set_tests_properties(${t} PROPERTIES FIXTURES_REQUIRED wine_dialog RESOURCE_LOCK wine_dialog
                         ENVIRONMENT "WINEPREFIX=${DIALOG_PREFIX_DIR};WINEDEBUG=-all")
  endif()
endforeach()

if(NOT WIN32)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/run_terminal.py --mode native --list
                  OUTPUT_VARIABLE terminal_cases OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  foreach(c IN LISTS terminal_cases)
    add_test(NAME ${LUMIVANE_TEST_PREFIX}.dialog.terminal.${c}
             COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/run_terminal.py --mode native
                     --exe $<TARGET_FILE:unpacker> --work ${E2E_WORK}/terminal --case ${c})
    lumivane_timeout(30 ${LUMIVANE_TEST_PREFIX}.dialog.terminal.${c})
  endforeach()
endif()
