# One static library per room (folder) of src/, each compiled against an include tree of its own:
# build/rooms/<room>/ holds symbolic links to the folders (or, for a room of a few files, the
# headers) of that room and of the rooms it uses, directly or through another room. src/ itself
# is on no room's include path, so `#include "app/task/manager.h"` from a room below task finds
# no such file and the build stops there, before any link.
#
#   room(<name> DIR <folder under src/> [FILES <names in DIR>] [EXCLUDE <names in DIR>]
#        [DEPS <rooms>] [LIBS <other targets>])
#
# A room takes every .cpp under DIR (sub-folders too) that no room declared before it took, less
# EXCLUDE; with FILES it takes only those files (its .h are what other rooms see of it). DEPS are
# rooms strictly below it in ROOM_ORDER, declared before it. LIBS are linked PUBLIC, so a room
# using one that links `rpcpb` sees rpc.pb.h as well.
#
# room_executable(<name> ROOM <room> SOURCES <files under src/>): a program compiled against the
# room's tree and linked with it.
#
# rooms_finish(): after the last room. Stops the configure when a source or header of src/ lies in
# no room, and adds to every room a generated file that asserts, with the room's own compile
# flags, which rooms' headers (and rpc.pb.h) it can and cannot see.
#
# rooms_add_probe_test(): the CTest test `rooms_upward_include`, which builds, for each room, a
# file that includes a header of the room above it and expects the compiler to fail on exactly
# that include, and files that include downward and must build.

# Top first. A room may use only rooms after it in this list (and not all of those: see DEPS).
set(ROOM_ORDER
  core_entry imgc_entry
  client
  web web_http web_grpcweb web_grpcweb_frames web_rpc
  task history pipeline encoders
  image_thumbnail image_codec image_meta
  base base_os)

set(ROOMS_SRC ${CMAKE_SOURCE_DIR}/src)
set(ROOMS_OUT ${CMAKE_BINARY_DIR}/rooms)
set_property(GLOBAL PROPERTY ROOMS "")
set_property(GLOBAL PROPERTY ROOMS_CLAIMED "")

# Makes a symbolic link at LINK (inside TREE) to TARGET, unless a folder on the way is already a
# link: then TARGET is visible through it, and writing through it would touch src/.
function(_room_link tree link target)
  get_filename_component(parent ${link} DIRECTORY)
  string(FIND "${link}" "${tree}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "room link ${link} outside its tree ${tree}")
  endif()
  set(dir ${parent})
  while(NOT dir STREQUAL tree)
    if(IS_SYMLINK ${dir})
      return()
    endif()
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
endfunction()

function(_room_claim name files)
  get_property(claimed GLOBAL PROPERTY ROOMS_CLAIMED)
  foreach(f ${files})
    if(f IN_LIST claimed)
      message(FATAL_ERROR "room ${name}: ${f} already belongs to another room")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ROOMS_CLAIMED ${files})
endfunction()

function(room name)
  cmake_parse_arguments(PARSE_ARGV 1 R "" "DIR" "FILES;EXCLUDE;DEPS;LIBS")
  list(FIND ROOM_ORDER ${name} rank)
  if(rank EQUAL -1)
    message(FATAL_ERROR "room ${name} is not in ROOM_ORDER (cmake/rooms.cmake)")
  endif()
  if(NOT R_DIR OR NOT IS_DIRECTORY ${ROOMS_SRC}/${R_DIR})
    message(FATAL_ERROR "room ${name}: DIR '${R_DIR}' is no folder of src/")
  endif()

  set(closure ${name})
  foreach(dep ${R_DEPS})
    list(FIND ROOM_ORDER ${dep} dep_rank)
    if(dep_rank LESS_EQUAL rank)
      message(FATAL_ERROR "room ${name} may not use ${dep}: it is not below ${name} in ROOM_ORDER")
    endif()
    get_property(declared GLOBAL PROPERTY ROOMS)
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "room ${name} uses ${dep}: declare ${dep} first")
    endif()
    get_property(dep_closure GLOBAL PROPERTY ROOM_${dep}_CLOSURE)
    list(APPEND closure ${dep_closure})
  endforeach()
  list(REMOVE_DUPLICATES closure)

  set(headers)
  if(R_FILES)
    set(sources)
    foreach(f ${R_FILES})
      set(path ${ROOMS_SRC}/${R_DIR}/${f})
      if(NOT EXISTS ${path})
        message(FATAL_ERROR "room ${name}: no file ${R_DIR}/${f}")
      endif()
      if(f MATCHES "\\.cpp$")
        list(APPEND sources ${path})
      else()
        list(APPEND headers ${R_DIR}/${f})
      endif()
    endforeach()
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ROOMS_SRC}/${R_DIR}/*.cpp)
    foreach(f ${R_EXCLUDE})
      list(REMOVE_ITEM sources ${ROOMS_SRC}/${R_DIR}/${f})
    endforeach()
    get_property(claimed GLOBAL PROPERTY ROOMS_CLAIMED)
    if(claimed)
      list(REMOVE_ITEM sources ${claimed})
    endif()
  endif()
  if(NOT sources)
    message(FATAL_ERROR "room ${name} has no source file")
  endif()
  _room_claim(${name} "${sources}")

  set_property(GLOBAL PROPERTY ROOM_${name}_CLOSURE ${closure})
  set_property(GLOBAL PROPERTY ROOM_${name}_DIR ${R_DIR})
  set_property(GLOBAL PROPERTY ROOM_${name}_HEADERS ${headers})
  set_property(GLOBAL PROPERTY ROOM_${name}_LIBS ${R_LIBS})

  # The tree: folders first, ancestors before the folders inside them, then single headers.
  set(tree ${ROOMS_OUT}/${name})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  set(folders)
  set(files)
  foreach(r ${closure})
    if(r STREQUAL name)
      set(r_dir ${R_DIR})
      set(r_headers ${headers})
    else()
      get_property(r_dir GLOBAL PROPERTY ROOM_${r}_DIR)
      get_property(r_headers GLOBAL PROPERTY ROOM_${r}_HEADERS)
    endif()
    if(r_headers)
      list(APPEND files ${r_headers})
    else()
      list(APPEND folders ${r_dir})
    endif()
  endforeach()
  list(SORT folders)
  foreach(p ${folders} ${files})
    _room_link(${tree} ${tree}/${p} ${ROOMS_SRC}/${p})
  endforeach()

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PRIVATE ${tree})
  target_link_libraries(${name} PUBLIC ${R_DEPS} ${R_LIBS})
  set_property(GLOBAL APPEND PROPERTY ROOMS ${name})
endfunction()

function(room_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 E "" "ROOM" "SOURCES")
  set(sources)
  foreach(f ${E_SOURCES})
    list(APPEND sources ${ROOMS_SRC}/${f})
  endforeach()
  _room_claim(${name} "${sources}")
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${ROOMS_OUT}/${E_ROOM})
  target_link_libraries(${name} PRIVATE ${E_ROOM})
endfunction()

# The header another room names to see whether room R is visible: its first header (computed
# once, by rooms_finish).
function(_room_sample_header r out)
  get_property(sample GLOBAL PROPERTY ROOM_${r}_SAMPLE)
  set(${out} ${sample} PARENT_SCOPE)
endfunction()

function(_room_find_sample_header r)
  get_property(headers GLOBAL PROPERTY ROOM_${r}_HEADERS)
  if(NOT headers)
    get_property(dir GLOBAL PROPERTY ROOM_${r}_DIR)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${ROOMS_SRC} ${ROOMS_SRC}/${dir}/*.h)
    get_property(rooms GLOBAL PROPERTY ROOMS)
    foreach(other ${rooms})
      get_property(taken GLOBAL PROPERTY ROOM_${other}_HEADERS)
      if(taken)
        list(REMOVE_ITEM headers ${taken})
      endif()
    endforeach()
  endif()
  list(SORT headers)
  set(first "")
  if(headers)
    list(GET headers 0 first)
  endif()
  set_property(GLOBAL PROPERTY ROOM_${r}_SAMPLE "${first}")
endfunction()

function(_room_sees_messages r out)
  get_property(closure GLOBAL PROPERTY ROOM_${r}_CLOSURE)
  foreach(c ${closure})
    get_property(libs GLOBAL PROPERTY ROOM_${c}_LIBS)
    if(rpcpb IN_LIST libs)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(rooms_finish)
  get_property(rooms GLOBAL PROPERTY ROOMS)
  get_property(claimed GLOBAL PROPERTY ROOMS_CLAIMED)

  # Every source is built by exactly one room or program; every header lies in a room.
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${ROOMS_SRC}/*.cpp)
  foreach(f ${all_sources})
    if(NOT f IN_LIST claimed)
      message(FATAL_ERROR "${f} belongs to no room or program: add its folder with room() in "
        "CMakeLists.txt, at its place in ROOM_ORDER (cmake/rooms.cmake) and ARCHITECTURE.md")
    endif()
  endforeach()
  file(GLOB_RECURSE all_headers CONFIGURE_DEPENDS RELATIVE ${ROOMS_SRC} ${ROOMS_SRC}/*.h)
  foreach(h ${all_headers})
    set(home "")
    foreach(r ${rooms})
      get_property(dir GLOBAL PROPERTY ROOM_${r}_DIR)
      get_property(headers GLOBAL PROPERTY ROOM_${r}_HEADERS)
      if((headers AND h IN_LIST headers) OR (NOT headers AND h MATCHES "^${dir}/"))
        set(home ${r})
      endif()
    endforeach()
    if(NOT home)
      message(FATAL_ERROR "src/${h} lies in no room: add its folder with room() in CMakeLists.txt")
    endif()
  endforeach()

  # The visibility each room must have, checked by its own compiler run.
  foreach(r ${rooms})
    _room_find_sample_header(${r})
  endforeach()
  foreach(r ${rooms})
    get_property(closure GLOBAL PROPERTY ROOM_${r}_CLOSURE)
    set(lines "// Generated by cmake/rooms.cmake: what the room ${r} may include.\n")
    foreach(other ${rooms})
      if(other STREQUAL r)
        continue()
      endif()
      _room_sample_header(${other} header)
      if(NOT header)
        continue()
      endif()
      if(other IN_LIST closure)
        string(APPEND lines "#if !__has_include(\"${header}\")\n"
          "#error \"${r} uses ${other}: its headers must be on the include path\"\n#endif\n")
      else()
        string(APPEND lines "#if __has_include(\"${header}\")\n"
          "#error \"${r} does not use ${other}: its headers must not be on the include path\"\n"
          "#endif\n")
      endif()
    endforeach()
    _room_sees_messages(${r} sees)
    if(sees)
      string(APPEND lines "#if !__has_include(\"rpc.pb.h\")\n"
        "#error \"${r} links rpcpb: it must see rpc.pb.h\"\n#endif\n")
    else()
      string(APPEND lines "#if __has_include(\"rpc.pb.h\")\n"
        "#error \"${r} does not link rpcpb: it must not see rpc.pb.h\"\n#endif\n")
    endif()
    # The check must see the room's own headers, which it finds only through the tree.
    _room_sample_header(${r} own)
    if(own)
      string(APPEND lines "#if !__has_include(\"${own}\")\n"
        "#error \"${r} must see its own headers\"\n#endif\n")
    endif()
    file(CONFIGURE OUTPUT ${ROOMS_OUT}/check/${r}.cpp CONTENT "${lines}")
    target_sources(${r} PRIVATE ${ROOMS_OUT}/check/${r}.cpp)
    # Checked again once the messages are generated, whichever room builds first.
    set_source_files_properties(${ROOMS_OUT}/check/${r}.cpp PROPERTIES
      OBJECT_DEPENDS ${GEN_DIR}/rpc.pb.h)
  endforeach()
endfunction()

function(rooms_add_probe_test)
  get_property(rooms GLOBAL PROPERTY ROOMS)
  set(probe_dir ${ROOMS_OUT}/probe)
  set(up_probes)
  set(down_targets)
  # (room, the room it must not reach) for each room and the one right above it in ROOM_ORDER,
  # plus the pairs the order alone does not show: the client sees only the frame codec of
  # grpcweb, and the HTTP server does not reach the task room.
  set(pairs)
  foreach(r ${rooms})
    list(FIND ROOM_ORDER ${r} rank)
    math(EXPR above "${rank} - 1")
    if(above GREATER_EQUAL 0)
      list(GET ROOM_ORDER ${above} up)
      list(APPEND pairs "${r}:${up}")
    endif()
  endforeach()
  list(APPEND pairs "client:web_grpcweb" "web_http:task")

  foreach(pair ${pairs})
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 r)
    list(GET pair 1 up)
    _room_sample_header(${up} header)
    if(NOT header)
      continue()
    endif()
    set(t rooms_probe_${r}_includes_${up})
    file(CONFIGURE OUTPUT ${probe_dir}/${t}.cpp
      CONTENT "// ${r} reaching up into ${up}: must not compile.\n#include \"${header}\"\n")
    _room_probe_target(${t} ${r} ${probe_dir}/${t}.cpp)
    list(APPEND up_probes "${t}|${header}")
  endforeach()

  # Controls: each room's probe including a header of a room it uses (or its own) builds, so the
  # failures above come from the tree and not from the probe's set-up.
  foreach(r ${rooms})
    get_property(closure GLOBAL PROPERTY ROOM_${r}_CLOSURE)
    list(LENGTH closure n)
    if(n GREATER 1)
      list(GET closure 1 down)
    else()
      set(down ${r})
    endif()
    _room_sample_header(${down} header)
    set(t rooms_probe_${r}_includes_${down})
    file(CONFIGURE OUTPUT ${probe_dir}/${t}.cpp
      CONTENT "// ${r} including from ${down}: must compile.\n#include \"${header}\"\n")
    _room_probe_target(${t} ${r} ${probe_dir}/${t}.cpp)
    list(APPEND down_targets ${t})
  endforeach()

  add_test(NAME rooms_upward_include
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} "-DUP_PROBES=${up_probes}"
      "-DDOWN_TARGETS=${down_targets}" -P ${CMAKE_SOURCE_DIR}/cmake/rooms_probe.cmake)
  set_tests_properties(rooms_upward_include PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endfunction()

# An object library built only on demand, with the include path and options of room R.
function(_room_probe_target t r source)
  add_library(${t} OBJECT EXCLUDE_FROM_ALL ${source})
  target_include_directories(${t} PRIVATE ${ROOMS_OUT}/${r})
  target_link_libraries(${t} PRIVATE ${r})
endfunction()
