# kdatview.exe, the archive browser, under Wine on a virtual display of each
# test's own: its window read from its controls by read_controls.exe, a
# program of these tests.  The browser's tests share the dialog tests'
# prefix and take turns with them: each starts the prefix's wineserver
# afresh on its own display.  Included from tests/CMakeLists.txt, Windows
# build only.

add_executable(read_controls browser/read_controls.cpp)
target_link_libraries(read_controls PRIVATE ole32 shell32)
set_target_properties(read_controls PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LUMIVANE_DOUBLES_DIR})

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${E2E_DIR}/browser_cases.py ${E2E_DIR}/run_browser.py)
execute_process(COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/run_browser.py --mode wine --list
                OUTPUT_VARIABLE browser_cases OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
foreach(c IN LISTS browser_cases)
  set(t ${LUMIVANE_TEST_PREFIX}.browser.${c})
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/run_browser.py --mode wine
                   --exe $<TARGET_FILE:kdatview> --doubles $<TARGET_FILE:read_controls> $<TARGET_FILE:kdat>
                   $<TARGET_FILE:double_opener>
                   --work ${E2E_WORK}/browser --shots ${DIALOG_SHOTS} --case ${c})
  set_tests_properties(${t} PROPERTIES SKIP_RETURN_CODE 77
                       FIXTURES_REQUIRED wine_dialog RESOURCE_LOCK wine_dialog
                       ENVIRONMENT "WINEPREFIX=${DIALOG_PREFIX_DIR};WINEDEBUG=-all")
  lumivane_timeout(120 ${t})
endforeach()

# kdat.exe register and unregister, checked in the prefix's registry: the
# cases share the user's classes, so they take turns.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${E2E_DIR}/register_cases.py ${E2E_DIR}/run_register.py)
execute_process(COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/run_register.py --mode wine --list
                OUTPUT_VARIABLE register_cases OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
foreach(c IN LISTS register_cases)
  set(t ${LUMIVANE_TEST_PREFIX}.register.${c})
  add_test(NAME ${t}
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/run_register.py --mode wine --exe $<TARGET_FILE:kdat>
                   --doubles $<TARGET_FILE:kdatview> --work ${E2E_WORK}/register --case ${c})
  lumivane_test_env(${t})
  set_tests_properties(${t} PROPERTIES RESOURCE_LOCK wine_user_classes)
  lumivane_timeout(120 ${t})
endforeach()
