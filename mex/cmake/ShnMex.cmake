# shn_add_mex(name [BLAS] [UINT64_METHOD] [STRICT_FP] [RING] [ENTRY entry.cpp] [SOURCES extra.cpp...])
#
# RING links the ring library's static archive (shn_ring_static) into the
# function in every build, with the library's public headers on the path.
#
# STRICT_FP builds every source of the function with -ffp-contract=off (and
# never with -ffast-math), in all three builds: each floating-point operation
# is then rounded on its own, in the order the source writes it.
#
# Builds the extension function `name` from mex/name.cpp (or the ENTRY
# source, plus any extra sources) into:
#   - ${SHN_MEX_DIR}/name.mexa64 for our own host (tests, fuzzing, mexrun):
#     a module that exports only mexFunction and mexVersion under the symbol
#     version "MEX" and links the host libraries shnmx and shnmex;
#   - ${SHN_OCT_DIR}/name.mex for GNU Octave with `mkoctfile --mex`
#     (release tree only); with UINT64_METHOD it goes to
#     @uint64/private/name.mex beside the method @uint64/name.m, so that the
#     host's own function keeps every other class; without it, the help
#     file octave/name.m (when present) is copied beside name.mex;
#   - name.mexa64 for MATLAB with matlab_add_mex when CMake finds MATLAB.
# The Octave test script tests/octave/test_name.m, when present, becomes the
# ctest `octave.name` (label octave).
function(shn_add_mex name)
  cmake_parse_arguments(ARG "BLAS;UINT64_METHOD;STRICT_FP;RING" "ENTRY" "SOURCES" ${ARGN})
  set(fp_flags)
  if(ARG_STRICT_FP)
    set(fp_flags -ffp-contract=off -fno-fast-math)
  endif()
  string(JOIN " " fp_string ${fp_flags})
  set(src ${SHN_MEX_SOURCE_DIR}/${name}.cpp)
  if(ARG_ENTRY)
    set(src ${SHN_MEX_SOURCE_DIR}/${ARG_ENTRY})
  endif()
  set(extra)
  set(method)
  foreach(s ${ARG_SOURCES})
    list(APPEND extra ${SHN_MEX_SOURCE_DIR}/${s})
  endforeach()

  # Our host.
  shn_mex_module(${name}_mex ${name} ${src} ${extra})
  target_compile_options(${name}_mex PRIVATE ${fp_flags})
  if(ARG_BLAS)
    target_link_libraries(${name}_mex PRIVATE BLAS::BLAS)
  endif()
  if(ARG_RING)
    target_link_libraries(${name}_mex PRIVATE shn_ring_static)
  endif()
  set_property(GLOBAL APPEND PROPERTY SHN_MEX_TARGETS ${name}_mex)
  set_property(GLOBAL APPEND PROPERTY SHN_MEX_NAMES ${name})

  # GNU Octave.
  if(SHN_MKOCTFILE AND NOT SHN_SANITIZE)
    if(ARG_UINT64_METHOD)
      set(outdir ${SHN_OCT_DIR}/@uint64/private)
    else()
      set(outdir ${SHN_OCT_DIR})
    endif()
    set(workdir ${CMAKE_CURRENT_BINARY_DIR}/oct/${name})
    file(MAKE_DIRECTORY ${workdir})
    set(libs)
    set(depends)
    if(ARG_BLAS)
      set(libs ${SHN_OCT_BLAS_LIBS})
    endif()
    if(ARG_RING)
      # The archive's symbols stay inside the function (Octave may load
      # extension files with global symbol binding).
      list(APPEND libs -I${SHN_RING_INCLUDE_DIR} $<TARGET_FILE:shn_ring_static>
           -Wl,--exclude-libs,ALL)
      list(APPEND depends shn_ring_static)
    endif()
    set(outputs ${outdir}/${name}.mex)
    set(commands COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir} ${workdir}
      COMMAND ${CMAKE_COMMAND} -E env "CXXFLAGS=-O2 -std=gnu++17 ${fp_string}"
              ${SHN_MKOCTFILE} --mex -o ${outdir}/${name}.mex ${src} ${extra} ${libs})
    if(ARG_UINT64_METHOD)
      set(method ${SHN_MEX_SOURCE_DIR}/octave/@uint64/${name}.m)
      list(APPEND outputs ${SHN_OCT_DIR}/@uint64/${name}.m)
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy ${method}
           ${SHN_OCT_DIR}/@uint64/${name}.m)
    elseif(EXISTS ${SHN_MEX_SOURCE_DIR}/octave/${name}.m)
      # The help text: a .m file beside the .mex (the host calls the .mex
      # and shows the .m file's comments for `help name`).
      set(method ${SHN_MEX_SOURCE_DIR}/octave/${name}.m)
      list(APPEND outputs ${SHN_OCT_DIR}/${name}.m)
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy ${method} ${SHN_OCT_DIR}/${name}.m)
    endif()
    add_custom_command(OUTPUT ${outputs} ${commands}
      DEPENDS ${src} ${extra} ${method} ${depends} ${SHN_MEX_HEADERS}
      WORKING_DIRECTORY ${workdir}
      COMMENT "mkoctfile --mex ${name}" VERBATIM)
    add_custom_target(${name}_oct ALL DEPENDS ${outputs})

    set(script ${SHN_MEX_SOURCE_DIR}/tests/octave/test_${name}.m)
    if(BUILD_TESTING AND EXISTS ${script})
      add_test(NAME octave.${name}
        COMMAND ${SHN_OCTAVE_CLI} --norc --no-history --quiet --eval
                "addpath('${SHN_OCT_DIR}', '${SHN_MEX_SOURCE_DIR}/tests/octave'); test_${name}")
      set_tests_properties(octave.${name} PROPERTIES LABELS octave TIMEOUT 300)
    endif()
  endif()

  # MATLAB, when present (not on this machine).
  if(Matlab_FOUND AND NOT SHN_SANITIZE)
    set(link)
    if(ARG_BLAS)
      list(APPEND link BLAS::BLAS)
    endif()
    if(ARG_RING)
      list(APPEND link shn_ring_static)
    endif()
    if(link)
      set(link LINK_TO ${link})
    endif()
    set(mdir ${CMAKE_BINARY_DIR}/mex/matlab)
    if(ARG_UINT64_METHOD)
      file(COPY ${SHN_MEX_SOURCE_DIR}/octave/@uint64/${name}.m DESTINATION ${mdir}/@uint64)
      set(mdir ${mdir}/@uint64/private)
    elseif(EXISTS ${SHN_MEX_SOURCE_DIR}/octave/${name}.m)
      file(COPY ${SHN_MEX_SOURCE_DIR}/octave/${name}.m DESTINATION ${mdir})
    endif()
    matlab_add_mex(NAME ${name}_matlab SRC ${src} ${extra} OUTPUT_NAME ${name} ${link})
    set_target_properties(${name}_matlab PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${mdir})
    target_compile_options(${name}_matlab PRIVATE ${fp_flags})
  endif()
endfunction()

# A module for our host only: exports mexFunction/mexVersion under "MEX",
# links the two host libraries.
function(shn_mex_module target name)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".mexa64"
    LIBRARY_OUTPUT_DIRECTORY ${SHN_MEX_DIR}
    CXX_VISIBILITY_PRESET hidden
    LINK_DEPENDS ${SHN_MEX_SOURCE_DIR}/host/mexfunction.map)
  target_link_libraries(${target} PRIVATE shnmx shnmex shn_warnings)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${SHN_MEX_SOURCE_DIR}/host/mexfunction.map)
  if(NOT SHN_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
