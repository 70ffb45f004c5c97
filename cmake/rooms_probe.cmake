# Run by the CTest test rooms_upward_include (see rooms_add_probe_test in rooms.cmake):
#   cmake -DBUILD_DIR=... -DUP_PROBES="target|header;..." -DDOWN_TARGETS="target;..." -P this
# Each UP probe includes a header of a room above its own and must fail to compile on that
# include; the DOWN targets include downward and must build.
set(failed 0)
set(passed 0)

foreach(probe ${UP_PROBES})
  string(REPLACE "|" ";" probe ${probe})
  list(GET probe 0 target)
  list(GET probe 1 header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REPLACE "." "\\." header_re ${header})
  if(rc EQUAL 0)
    message("FAIL ${target}: an include of ${header} built")
    math(EXPR failed "${failed} + 1")
  elseif(NOT out MATCHES "${header_re}[^\n]*(No such file or directory|file not found)")
    message("FAIL ${target}: the build failed, but not for want of ${header}:\n${out}")
    math(EXPR failed "${failed} + 1")
  else()
    message("ok   ${target}: ${header} not found")
    math(EXPR passed "${passed} + 1")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${DOWN_TARGETS}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
list(LENGTH DOWN_TARGETS n)
if(rc EQUAL 0)
  message("ok   ${n} downward includes built: ${DOWN_TARGETS}")
  math(EXPR passed "${passed} + 1")
else()
  message("FAIL a downward include did not build:\n${out}")
  math(EXPR failed "${failed} + 1")
endif()

message("probes as expected: ${passed}, not as expected: ${failed}")
if(failed GREATER 0)
  message(FATAL_ERROR "an include crossed the rooms' order, or a probe could not be built")
endif()
