# Tests of preflight and aftercare, and of what they are built from: the
# registration record, the Linux registry store, the child launch and the
# icon.  Included from tests/CMakeLists.txt.

add_subdirectory(doubles)

# ---- unit tests (Linux: the registry store and the launcher) ---------------
if(NOT WIN32)
  add_executable(setup_unit_tests
    unit/test_registration.cpp unit/test_registry_store.cpp unit/test_launch.cpp
    unit/registry_fixture.cpp)
  target_include_directories(setup_unit_tests PRIVATE unit)
  target_compile_definitions(setup_unit_tests PRIVATE LUMIVANE_DOUBLES_DIR="${LUMIVANE_DOUBLES_DIR}")
  # the fixture reads and writes the store with SQLite's own calls
  target_link_libraries(setup_unit_tests PRIVATE preflight_core lumivane_launch SQLite::SQLite3 ${GTEST_LIBS})
  add_dependencies(setup_unit_tests double_installer double_explorer double_opener)
  gtest_add_tests(TARGET setup_unit_tests TEST_PREFIX ${LUMIVANE_TEST_PREFIX}.unit.
                  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} TEST_LIST setup_unit_list)
  lumivane_unit_tests(120 ${setup_unit_list})
endif()

# ---- unit test on Windows (under Wine): the record in the real registry ----
if(WIN32)
  add_executable(setup_unit_tests_win32 unit/test_registration_win32.cpp)
  target_link_libraries(setup_unit_tests_win32 PRIVATE preflight_core ${GTEST_LIBS})
  gtest_add_tests(TARGET setup_unit_tests_win32 TEST_PREFIX ${LUMIVANE_TEST_PREFIX}.unit.
                  TEST_LIST setup_win32_list)
  lumivane_test_env(${setup_win32_list})
  set_tests_properties(${setup_win32_list} PROPERTIES RESOURCE_LOCK wine_registry)
  lumivane_unit_tests(120 ${setup_win32_list})
endif()

# ---- end-to-end cases of preflight and aftercare ----------------------------
set(SETUP_DOUBLES $<TARGET_FILE:double_installer> $<TARGET_FILE:double_explorer>)
if(NOT WIN32)
  list(APPEND SETUP_DOUBLES $<TARGET_FILE:double_opener>)
endif()

foreach(stage IN ITEMS preflight aftercare)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/run_${stage}.py --mode ${E2E_MODE} --list
                  OUTPUT_VARIABLE stage_cases OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${E2E_DIR}/${stage}_cases.py ${E2E_DIR}/run_${stage}.py ${E2E_DIR}/setup_runs.py)
  foreach(c IN LISTS stage_cases)
    set(t ${LUMIVANE_TEST_PREFIX}.${stage}.${c})
    add_test(NAME ${t}
             COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/run_${stage}.py --mode ${E2E_MODE}
                     --exe $<TARGET_FILE:${stage}> --doubles ${SETUP_DOUBLES}
                     --work ${E2E_WORK}/${stage} --case ${c})
    lumivane_test_env(${t})
    lumivane_timeout(45 ${t})
    if(WIN32 AND stage STREQUAL "preflight")
      # every Wine case uses the one registry of the shared prefix
      set_tests_properties(${t} PROPERTIES RESOURCE_LOCK wine_registry)
    endif()
  endforeach()
endforeach()

# ---- preflight's icon, read back out of the .exe ----------------------------
if(WIN32)
  add_test(NAME ${LUMIVANE_TEST_PREFIX}.preflight.icon
           COMMAND ${Python3_EXECUTABLE} ${E2E_DIR}/check_icon.py
                   $<TARGET_FILE:preflight> ${PREFLIGHT_ICON})
  lumivane_timeout(30 ${LUMIVANE_TEST_PREFIX}.preflight.icon)
endif()
