# shmlisten.dll with its import library, linked against shmring.dll at load
# time; its thread on the Win32 thread API. Tests under Wine.
set(LISTEN_DIR ${SHN_ROOT}/shmlisten)
file(GLOB WIN_LISTEN_SOURCES CONFIGURE_DEPENDS ${LISTEN_DIR}/src/*.cpp
     ${LISTEN_DIR}/src/win32/*.cpp)
list(REMOVE_ITEM WIN_LISTEN_SOURCES ${LISTEN_DIR}/src/thread.cpp)  # the POSIX thread
add_library(shmlisten SHARED ${WIN_LISTEN_SOURCES})
set_target_properties(shmlisten PROPERTIES PREFIX "")
target_include_directories(shmlisten PUBLIC ${LISTEN_DIR}/include PRIVATE ${LISTEN_DIR}/src)
target_link_libraries(shmlisten PUBLIC shmring PRIVATE shn_warnings)

if(BUILD_TESTING)
  add_executable(shmlisten_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/listener_win32_test.cpp)
  target_link_libraries(shmlisten_tests PRIVATE shmlisten shmring shn_warnings GTest::gtest)
  shn_wine_test(shmlisten_tests COMMAND $<TARGET_FILE:shmlisten_tests>)
endif()
