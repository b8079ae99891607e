# Running the Windows test programs under Wine: the wine-run wrapper and
# shn_wine_test. Included by the top-level CMakeLists.txt in the Windows
# cross-build, before the components, which add their Windows test programs
# with shn_wine_test.

# ---- Wine: runs the Windows programs of the tests -------------------------
find_program(SHN_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine)
find_program(SHN_WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine /usr/lib64/wine)
set(SHN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(SHN_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
if(SHN_WINE AND SHN_WINESERVER)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${SHN_WINE_RUN} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
else()
  message(WARNING "Wine not found: the Windows programs are built but not tested")
endif()

# Adds a Windows test program as one test run under Wine (label wine); with
# SCRIPT the command is a host script that calls wine-run itself. All
# Windows tests share one Wine prefix and so one set of named kernel
# objects: they take the lock "wine" and run one at a time.
function(shn_wine_test name)
  cmake_parse_arguments(T "SCRIPT" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(runner ${SHN_WINE_RUN})
  if(T_SCRIPT)
    set(runner)
  endif()
  if(SHN_WINE AND SHN_WINESERVER)
    add_test(NAME ${name} COMMAND ${runner} ${T_COMMAND}
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    set_tests_properties(${name} PROPERTIES LABELS wine RESOURCE_LOCK wine
                         TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()
