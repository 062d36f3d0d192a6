# The layers' rule: engine/ < serial/, image/ < records/ < database/ < cli/, dashboard/. Fails when
# a file of a folder below cli/ includes a header that lives in cli/, or when such a folder's
# CMakeLists.txt names a path in cli/ (a source compiled, an include path):
#   cmake -DSOURCE_DIR=tree -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(below_cli database dashboard records engine serial image)

file(GLOB cli_headers RELATIVE ${SOURCE_DIR}/cli ${SOURCE_DIR}/cli/*.h)
# A header of the same name below cli/ is the one an include there finds (beside it, or on its
# include path): only the others are cli/'s.
set(own_headers "")
foreach(folder IN LISTS below_cli)
  file(GLOB_RECURSE headers ${SOURCE_DIR}/${folder}/*.h)
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    list(APPEND own_headers ${name})
  endforeach()
endforeach()

set(broken "")
foreach(folder IN LISTS below_cli)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.c
       ${SOURCE_DIR}/${folder}/*.cpp)
  list(SORT sources)
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" included "${line}")
      get_filename_component(name "${included}" NAME)
      if(included MATCHES "(^|/)cli/" OR (name IN_LIST cli_headers AND NOT name IN_LIST own_headers))
        list(APPEND broken "${source} includes ${included}, a header of cli/")
      endif()
    endforeach()
  endforeach()
endforeach()
foreach(folder IN LISTS below_cli)
  file(GLOB_RECURSE lists RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/CMakeLists.txt)
  foreach(list_file IN LISTS lists)
    file(STRINGS ${SOURCE_DIR}/${list_file} lines REGEX "(}|\\.\\.)/cli([/ \t)\"]|$)")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      list(APPEND broken "${list_file} names a path in cli/: ${line}")
    endforeach()
  endforeach()
endforeach()

if(broken)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "below cli/, files that build on it:\n  ${text}")
endif()
message(STATUS "nothing below cli/ includes or compiles a file of cli/")
