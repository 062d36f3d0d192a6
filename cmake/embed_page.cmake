# Writes a C++ source holding every file under a folder as byte arrays, with a table of their
# paths (relative, '/' separated) and lengths (dashboard/page_files.h):
#   cmake -DPAGE_DIR=folder -DOUTPUT=source.cpp -P embed_page.cmake
file(GLOB_RECURSE files RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(path IN LISTS files)
  file(READ "${PAGE_DIR}/${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR length "${digits} / 2")
  if(digits EQUAL 0)
    set(bytes "0x00,") # no empty arrays in C++: one byte, not counted
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x..," 16 sixteen)
    string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
  endif()
  string(APPEND arrays "static const unsigned char file_${index}[] = {\n    ${bytes}\n};\n")
  string(APPEND table "    {\"${path}\", file_${index}, ${length}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "${PAGE_DIR} holds no files: the dashboard needs at least index.html")
endif()
file(WRITE "${OUTPUT}.new"
  "// Made from dashboard/page/ by cmake/embed_page.cmake at build time.\n"
  "#include \"page_files.h\"\n\n"
  "${arrays}\n"
  "const page_file PAGE_FILES[] = {\n${table}};\n"
  "const int PAGE_FILE_COUNT = ${index};\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
