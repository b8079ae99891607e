# Checks the run paths (RPATH and RUNPATH) of every program and shared
# library under a folder: each entry must be an absolute path or start with
# $ORIGIN. The loader reads an empty entry, and any relative one, from the
# current working folder, so such a binary would load libraries that whoever
# owns that folder put there.
#
#   cmake -DREADELF=<readelf> -DROOT=<folder> -P check_run_paths.cmake
#       checks the binaries under <folder> (a build tree);
#   cmake -DREADELF=<readelf> -DINSTALL_FROM=<build tree> -DROOT=<folder> -P ...
#       installs <build tree> into <folder> first (the folder is emptied
#       before and removed after), as `make dist` does, and checks the result.
if(NOT READELF OR NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DREADELF=<readelf> -DROOT=<folder> [-DINSTALL_FROM=<build>] -P check_run_paths.cmake")
endif()

if(INSTALL_FROM)
  file(REMOVE_RECURSE "${ROOT}")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${INSTALL_FROM}" --prefix "${ROOT}"
                  RESULT_VARIABLE installed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT installed EQUAL 0)
    message(FATAL_ERROR "installing ${INSTALL_FROM} failed:\n${out}")
  endif()
endif()

file(GLOB_RECURSE candidates LIST_DIRECTORIES false "${ROOT}/*")
set(checked 0)
set(faults "")
foreach(path IN LISTS candidates)
  if(IS_SYMLINK "${path}")
    continue()  # the file it names is checked under its own name
  endif()
  # An ELF file whose type (bytes 16-17, little-endian) is 2 (a program) or
  # 3 (a shared object, which includes position-independent programs).
  file(READ "${path}" head LIMIT 18 HEX)
  if(NOT head MATCHES "^7f454c46" OR NOT head MATCHES "(0200|0300)$")
    continue()
  endif()
  execute_process(COMMAND "${READELF}" -d "${path}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE dynamic ERROR_VARIABLE dynamic)
  if(NOT status EQUAL 0)
    list(APPEND faults "${path}: readelf failed: ${dynamic}")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^.*\\[(.*)\\]$" "\\1" run_path "${entry}")
    # Empty entries: an empty run path, or a separator at either end or
    # beside another.
    if(run_path STREQUAL "" OR run_path MATCHES "(^:|::|:$)")
      list(APPEND faults "${path}: empty entry in run path '${run_path}'")
      continue()
    endif()
    string(REPLACE ":" ";" parts "${run_path}")
    foreach(part IN LISTS parts)
      if(NOT part MATCHES "^(/|\\$ORIGIN|\\$\\{ORIGIN\\})")
        list(APPEND faults "${path}: relative entry '${part}' in run path '${run_path}'")
      endif()
    endforeach()
  endforeach()
endforeach()

if(INSTALL_FROM)
  file(REMOVE_RECURSE "${ROOT}")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "no program or shared library found under ${ROOT}")
endif()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "run paths that reach the working folder:\n${text}")
endif()
message(STATUS "${checked} programs and libraries under ${ROOT}: every run path entry absolute or $ORIGIN-based")
