# Writes a C++ source holding the bytes of a file as an array, so that a program can carry the
# file without resources or assembler tricks:
#   cmake -DINPUT=file -DOUTPUT=source.cpp -DNAME=array -DHEADER=header.h -P embed_file.cmake
# The source names the file by its base name only, so no build path ends up in the program.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 sixteen)
string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new"
  "// Made from ${name} by cmake/embed_file.cmake at build time.\n"
  "#include \"${HEADER}\"\n\n"
  "const uint8_t ${NAME}[] = {\n    ${bytes}\n};\n"
  "const int64_t ${NAME}_length = sizeof ${NAME};\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
