# shmring.dll with its import library (libshmring.dll.a) on the Win32
# backend, and its tests under Wine.
set(RING_DIR ${SHN_ROOT}/shmring)
file(GLOB WIN_RING_SOURCES CONFIGURE_DEPENDS ${RING_DIR}/src/*.cpp
     ${RING_DIR}/src/platform/win32/*.cpp ${RING_DIR}/src/win32/*.cpp)
add_library(shmring SHARED ${WIN_RING_SOURCES})
# shmring.dll, as users load it (no "lib" prefix); every public symbol is
# exported (no symbol carries dllexport, so the linker exports them all).
set_target_properties(shmring PROPERTIES PREFIX "")
target_include_directories(shmring PUBLIC ${RING_DIR}/include PRIVATE ${RING_DIR}/src)
target_link_libraries(shmring PRIVATE shn_warnings)

if(BUILD_TESTING)
  # The ring's own single-process suites, unchanged, plus the Win32 layer.
  add_executable(shmring_tests ${RING_DIR}/tests/ring_test.cpp ${RING_DIR}/tests/module_test.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/tests/platform_win32_test.cpp)
  target_include_directories(shmring_tests PRIVATE ${RING_DIR}/src ${RING_DIR}/tests)
  target_link_libraries(shmring_tests PRIVATE shmring shn_warnings GTest::gtest_main)
  shn_wine_test(shmring_tests COMMAND $<TARGET_FILE:shmring_tests>)

  # Writer, reader and a dying mutex holder as separate Windows processes.
  add_executable(shmring_process_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/ring_processes_test.cpp)
  target_include_directories(shmring_process_tests PRIVATE ${RING_DIR}/src)
  target_link_libraries(shmring_process_tests PRIVATE shmring shn_warnings GTest::gtest)
  shn_wine_test(shmring_process_tests COMMAND $<TARGET_FILE:shmring_process_tests>)
endif()
