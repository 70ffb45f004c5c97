# Run by the CTest test thread_safety_annotations (see thread_safety_add_probe_test in
# thread_safety.cmake):
#   cmake -DMODE=targets -DBUILD_DIR=... -DSOURCE=... -DCASES="0;1;..." -P this
#   cmake -DMODE=compiler -DCOMPILER=... -DFLAGS="..." -DSOURCE=... -DCASES=... -P this
#   cmake -DMODE=skip -P this
# Case 0 of SOURCE must compile; every other case must fail with the message on the
# "// expect:" line just above its `PROBE_CASE == N`.
if(MODE STREQUAL "skip")
  message("SKIPPED: no clang to check the lock annotations with")
  return()
endif()

# The expected message of each case.
file(STRINGS ${SOURCE} lines)
set(expect "")
foreach(line ${lines})
  if(line MATCHES "^// expect: (.*)$")
    set(expect "${CMAKE_MATCH_1}")
  elseif(line MATCHES "PROBE_CASE == ([0-9]+)")
    set(EXPECT_${CMAKE_MATCH_1} "${expect}")
    set(expect "")
  endif()
endforeach()

separate_arguments(flags UNIX_COMMAND "${FLAGS}")
function(compile_case case rc_var out_var)
  if(MODE STREQUAL "targets")
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target thread_safety_probe_${case}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  else()
    execute_process(COMMAND ${COMPILER} ${flags} -DPROBE_CASE=${case} ${SOURCE}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  endif()
  set(${rc_var} ${rc} PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

set(failed 0)
set(passed 0)
foreach(case ${CASES})
  compile_case(${case} rc out)
  if(case EQUAL 0)
    if(rc EQUAL 0)
      message("ok   case 0: every access under its lock compiles")
      math(EXPR passed "${passed} + 1")
    else()
      message("FAIL case 0: the probe does not compile with every access under its lock:\n${out}")
      math(EXPR failed "${failed} + 1")
    endif()
    continue()
  endif()
  set(want "${EXPECT_${case}}")
  string(FIND "${out}" "${want}" at)
  if(want STREQUAL "")
    message("FAIL case ${case}: no \"// expect:\" line above it in ${SOURCE}")
    math(EXPR failed "${failed} + 1")
  elseif(rc EQUAL 0)
    message("FAIL case ${case}: compiled, but should stop with \"${want}\"")
    math(EXPR failed "${failed} + 1")
  elseif(at EQUAL -1 OR NOT out MATCHES "-Werror,-Wthread-safety")
    message("FAIL case ${case}: the compile failed, but not with \"${want}\":\n${out}")
    math(EXPR failed "${failed} + 1")
  else()
    message("ok   case ${case}: ${want}")
    math(EXPR passed "${passed} + 1")
  endif()
endforeach()

message("probes as expected: ${passed}, not as expected: ${failed}")
if(failed GREATER 0)
  message(FATAL_ERROR "the compiler did not check the lock annotations as it should")
endif()
