# Clang's thread-safety analysis over the lock annotations of src/app/base/mutex.h (GUARDED_BY,
# REQUIRES, EXCLUDES, ...): in every clang build an access to a guarded member without its lock,
# or a call that needs a lock the caller does not hold, stops the compile. Other compilers see
# the annotations as nothing.
#
# thread_safety_add_probe_test(): the CTest test `thread_safety_annotations`, which compiles
# tests/thread_safety/annotations_probe.cpp once with every access under its lock (must build) and
# once for each of its faults (must fail with the message the file names for it). A clang build
# compiles it with its own compiler and options; another build with clang++-19 (or clang++) and
# the same warning flags when there is one, and otherwise reports the test as skipped.

set(THREAD_SAFETY_FLAGS -Wthread-safety -Werror=thread-safety)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(${THREAD_SAFETY_FLAGS})
endif()

function(thread_safety_add_probe_test)
  set(source ${CMAKE_SOURCE_DIR}/tests/thread_safety/annotations_probe.cpp)
  file(STRINGS ${source} lines REGEX "PROBE_CASE == [0-9]+")
  set(cases 0)
  foreach(line ${lines})
    string(REGEX MATCH "PROBE_CASE == ([0-9]+)" found "${line}")
    list(APPEND cases ${CMAKE_MATCH_1})
  endforeach()

  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # One object library per case, built only by the test, with this build's flags.
    foreach(case ${cases})
      add_library(thread_safety_probe_${case} OBJECT EXCLUDE_FROM_ALL ${source})
      target_include_directories(thread_safety_probe_${case} PRIVATE ${ROOMS_OUT}/base)
      target_compile_definitions(thread_safety_probe_${case} PRIVATE PROBE_CASE=${case})
    endforeach()
    set(args -DMODE=targets -DBUILD_DIR=${CMAKE_BINARY_DIR})
  else()
    find_program(THREAD_SAFETY_CLANG NAMES clang++-19 clang++)
    if(THREAD_SAFETY_CLANG)
      set(flags -std=c++2b -fsyntax-only -Wall -Wextra ${THREAD_SAFETY_FLAGS}
        -I${CMAKE_SOURCE_DIR}/src)
      string(REPLACE ";" " " flags "${flags}")
      set(args -DMODE=compiler -DCOMPILER=${THREAD_SAFETY_CLANG} "-DFLAGS=${flags}")
    else()
      set(args -DMODE=skip)
    endif()
  endif()
  add_test(NAME thread_safety_annotations
    COMMAND ${CMAKE_COMMAND} ${args} -DSOURCE=${source} "-DCASES=${cases}"
      -P ${CMAKE_SOURCE_DIR}/cmake/thread_safety_probe.cmake)
  set_tests_properties(thread_safety_annotations PROPERTIES
    TIMEOUT 300 SKIP_REGULAR_EXPRESSION "SKIPPED: no clang")
endfunction()
