# The firmware image an executable embeds, taken from what the firmware build produced: raw
# binary, Intel HEX, Motorola S-records or Arm ELF, told apart by the file's content first and
# its extension second. Included by the top-level CMakeLists.txt, for the native and the Windows
# configure alike.
#
#   FIRMWARE_IMAGE        the image (default resources/firmware.bin)
#   FIRMWARE_IMAGE_CHECK  OFF embeds an image that fails the vector-table check, with a warning
#   FIRMWARE_VERSION      the release version for the executable's version resource
#   FIRMWARE_FLASH_SIZE   the device's flash from 0x08004000, which the image must end inside
#                         (default engine/flash_size.h's, 512K); the default of firmware-update
#                         --flash-size and the flash of devsim
#
# Sets FIRMWARE_RAW_IMAGE (the bytes written to flash from 0x08004000), FIRMWARE_IMAGE_NAME,
# FIRMWARE_IMAGE_FORMAT, FIRMWARE_IMAGE_SIZE, FIRMWARE_IMAGE_FILLED_SIZE, FIRMWARE_IMAGE_CRC
# (as the update's trace prints its "Local  CRC") and FIRMWARE_IMAGE_LINE, the line the build
# prints and the version resource's Comments; writes firmware_image/image.json for the release
# script. firmware_image_embed() prepares one executable's image and identity for its resources.
#
# Every file is read by the project's own firmware file reader (image/firmware_file.cpp), in the
# host program check_image, the same reader firmware-update --image uses: a file means the same
# thing to the build and to the command line, and every fault is refused with its line.

set(FIRMWARE_FLASH_BASE 0x08004000)
# The flash's size has one home, engine/flash_size.h: its default is read from there.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../engine/flash_size.h _firmware_flash_default
     REGEX "^#define FIRMWARE_FLASH_SIZE ")
string(REGEX REPLACE "^#define FIRMWARE_FLASH_SIZE ([0-9A-Fa-fx]+).*" "\\1" _firmware_flash_default
       "${_firmware_flash_default}")
math(EXPR _firmware_flash_default_bytes "${_firmware_flash_default}")
math(EXPR _firmware_flash_default_k "${_firmware_flash_default_bytes} / 1024")
set(FIRMWARE_FLASH_SIZE "${_firmware_flash_default_k}K" CACHE STRING
    "The device's flash from 0x08004000, which the image must end inside: bytes, 0x hex, or with K or M (512K, 1M)")

get_filename_component(_firmware_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(FIRMWARE_IMAGE "${_firmware_root}/resources/firmware.bin" CACHE FILEPATH
    "Firmware image to embed: raw binary, Intel HEX, S-records or Arm ELF, loaded at 0x08004000")
option(FIRMWARE_IMAGE_CHECK "Refuse a firmware image whose vector table does not fit 0x08004000" ON)
set(FIRMWARE_VERSION "${PROJECT_VERSION}" CACHE STRING
    "Release version in the executable's version resource: MAJOR.MINOR.PATCH[.BUILD][-suffix]")

# One line, indented so that CMake does not wrap it: the release script shows it as it is.
function(_firmware_refuse text)
  message(FATAL_ERROR " ${text}")
endfunction()

# The host program that reads, checks and measures an image, compiled again only when its
# sources change. With the host's compiler: in the Windows build CMAKE_CXX_COMPILER is mingw's.
function(_firmware_check_program out)
  set(dir ${CMAKE_BINARY_DIR}/firmware_image)
  set(program ${dir}/check_image)
  set(sources ${_firmware_root}/image/check_image_main.cpp ${_firmware_root}/image/firmware_file.cpp
              ${_firmware_root}/image/image_check.cpp ${_firmware_root}/image/image_fill.cpp
              ${_firmware_root}/engine/frame_codec.cpp)
  file(GLOB headers ${_firmware_root}/image/*.h ${_firmware_root}/engine/*.h)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources} ${headers})
  set(stale FALSE)
  foreach(source IN LISTS sources headers)
    if(NOT EXISTS ${program} OR ${source} IS_NEWER_THAN ${program})
      set(stale TRUE)
    endif()
  endforeach()
  if(stale)
    find_program(FIRMWARE_HOST_CXX NAMES c++ g++ clang++ DOC "The host's C++ compiler, for the image check")
    if(NOT FIRMWARE_HOST_CXX)
      message(FATAL_ERROR "No host C++ compiler (c++, g++ or clang++) for the firmware image check")
    endif()
    file(MAKE_DIRECTORY ${dir})
    execute_process(
      COMMAND ${FIRMWARE_HOST_CXX} -std=c++17 -O2 -Wall -Wextra -Werror
              -I${_firmware_root}/image -I${_firmware_root}/engine ${sources} -o ${program}.new
      RESULT_VARIABLE failed ERROR_VARIABLE errors)
    if(failed)
      message(FATAL_ERROR "Building the firmware image check failed:\n${errors}")
    endif()
    file(RENAME ${program}.new ${program})
  endif()
  set(${out} ${program} PARENT_SCOPE)
endfunction()

# Reads `image` (refused in the name `name`; `options` may say --raw), checks it unless
# FIRMWARE_IMAGE_CHECK is OFF, and puts its raw bytes into `raw`, rewritten only when they change;
# sets <prefix>_FORMAT, <prefix>_SIZE, <prefix>_FILLED_SIZE and <prefix>_CRC.
function(_firmware_read image name raw prefix options)
  _firmware_check_program(program)
  if(NOT FIRMWARE_IMAGE_CHECK)
    list(APPEND options --no-check)
  endif()
  list(APPEND options --flash-size ${_firmware_flash_bytes})
  execute_process(COMMAND ${program} ${options} ${image} ${raw}.read
                  RESULT_VARIABLE failed OUTPUT_VARIABLE figures ERROR_VARIABLE reason
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(failed)
    file(REMOVE ${raw}.read)
    _firmware_refuse("firmware image ${name}: ${reason}")
  endif()
  file(COPY_FILE ${raw}.read ${raw} ONLY_IF_DIFFERENT)
  file(REMOVE ${raw}.read)
  string(REPLACE " " ";" figures "${figures}")
  list(GET figures 0 format)
  list(GET figures 1 size)
  list(GET figures 2 filled)
  list(GET figures 3 crc)
  set(${prefix}_FORMAT ${format} PARENT_SCOPE)
  set(${prefix}_SIZE ${size} PARENT_SCOPE)
  set(${prefix}_FILLED_SIZE ${filled} PARENT_SCOPE)
  set(${prefix}_CRC ${crc} PARENT_SCOPE)
endfunction()

# The values the executable's version resource needs, as a header its resource script includes.
# Written, not configured, so that a name like app@CMAKE_COMMAND@.hex is shown as it is; copied
# only when it changed, so that an unchanged identity does not rebuild the resources.
function(_firmware_write_identity header line)
  file(WRITE ${header}.new
"// Made by the build (cmake/FirmwareImage.cmake) from the image this executable embeds.
#define FIRMWARE_VERSION_NUMBERS ${_firmware_version_numbers}
#define FIRMWARE_VERSION_TEXT \"${FIRMWARE_VERSION}\"
#define FIRMWARE_IMAGE_TEXT \"${line}\"
")
  file(COPY_FILE ${header}.new ${header} ONLY_IF_DIFFERENT)
  file(REMOVE ${header}.new)
endfunction()

# Puts `raw` into `dir` as firmware.bin, beside firmware_identity.h naming it as `name`, for the
# resource script of one executable; sets `out` to the line that names it.
function(firmware_image_embed dir raw name out)
  file(MAKE_DIRECTORY ${dir})
  _firmware_read(${raw} ${name} ${dir}/firmware.bin image --raw)
  set(line "Firmware image ${name}, ${image_SIZE} bytes, CRC ${image_CRC}")
  if(NOT FIRMWARE_IMAGE_CHECK)
    string(APPEND line ", NOT CHECKED")  # in the executable's Comments too
  endif()
  _firmware_write_identity(${dir}/firmware_identity.h "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# --- The image of this configure ---

if(NOT FIRMWARE_VERSION MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+(\\.[0-9]+)?)([-+][0-9A-Za-z.+-]+)?$")
  _firmware_refuse("firmware version ${FIRMWARE_VERSION}: expected MAJOR.MINOR.PATCH[.BUILD][-suffix], e.g. 1.2.0 or 1.2.0-rc1")
endif()
set(_firmware_version_numbers "${CMAKE_MATCH_1}")
# windres reads a number with a leading zero as octal: 010.2.3 would become FILEVERSION 8.2.3.0.
if(_firmware_version_numbers MATCHES "(^|\\.)0[0-9]")
  _firmware_refuse("firmware version ${FIRMWARE_VERSION}: a number with a leading zero would be read as octal: write it without")
endif()
# The version resource's numeric form has four numbers.
string(REPLACE "." ";" _firmware_version_numbers "${_firmware_version_numbers}")
list(LENGTH _firmware_version_numbers _firmware_count)
if(_firmware_count EQUAL 3)
  list(APPEND _firmware_version_numbers 0)
endif()
foreach(_firmware_number IN LISTS _firmware_version_numbers)
  if(_firmware_number GREATER 65535)
    _firmware_refuse("firmware version ${FIRMWARE_VERSION}: each number must be at most 65535")
  endif()
endforeach()
list(JOIN _firmware_version_numbers ", " _firmware_version_numbers)

# Whole kilobytes, as the image goes out in 1024-byte blocks, up to the reader's 16 MiB.
set(_firmware_flash_bytes 0)
string(LENGTH "${FIRMWARE_FLASH_SIZE}" _firmware_length)
# At most 10 characters, so that math() cannot overflow before the range is checked.
if(_firmware_length LESS 11 AND FIRMWARE_FLASH_SIZE MATCHES "^(0[xX][0-9A-Fa-f]+|[0-9]+)([KkMm]?)$")
  set(_firmware_number ${CMAKE_MATCH_1})
  set(_firmware_unit 1)
  if(CMAKE_MATCH_2 STREQUAL "K" OR CMAKE_MATCH_2 STREQUAL "k")
    set(_firmware_unit 1024)
  elseif(CMAKE_MATCH_2 STREQUAL "M" OR CMAKE_MATCH_2 STREQUAL "m")
    set(_firmware_unit 1048576)
  endif()
  math(EXPR _firmware_flash_bytes "${_firmware_number} * ${_firmware_unit}")
endif()
math(EXPR _firmware_flash_rest "${_firmware_flash_bytes} % 1024")
if(_firmware_flash_bytes LESS 1024 OR _firmware_flash_bytes GREATER 16777216 OR NOT _firmware_flash_rest EQUAL 0)
  _firmware_refuse("flash size ${FIRMWARE_FLASH_SIZE} (FIRMWARE_FLASH_SIZE): give whole kilobytes from 1K to 16M, as 512K, 0x80000 or 1M")
endif()
# The command line's default and devsim's flash; the sources take the default from their header.
if(NOT _firmware_flash_bytes EQUAL _firmware_flash_default_bytes)
  add_compile_definitions(FIRMWARE_FLASH_SIZE=${_firmware_flash_bytes})
endif()

get_filename_component(_firmware_image "${FIRMWARE_IMAGE}" ABSOLUTE)
get_filename_component(FIRMWARE_IMAGE_NAME "${_firmware_image}" NAME)
# A symbolic link that leads nowhere, or round in a loop, goes on to the reader, which says which.
if(NOT EXISTS "${_firmware_image}" AND NOT IS_SYMLINK "${_firmware_image}")
  _firmware_refuse("firmware image ${_firmware_image}: no such file")
elseif(IS_DIRECTORY "${_firmware_image}")
  _firmware_refuse("firmware image ${_firmware_image}: is a folder, not a file")
endif()
# The name goes into the version resource and a C header as it is.
if(FIRMWARE_IMAGE_NAME MATCHES "[\"\\]" OR NOT FIRMWARE_IMAGE_NAME MATCHES "^[ -~]+$")
  _firmware_refuse("firmware image ${FIRMWARE_IMAGE_NAME}: rename it to printable ASCII without quotes or backslashes: the executable shows its name")
endif()
if(FIRMWARE_IMAGE MATCHES ";")
  _firmware_refuse("firmware image ${FIRMWARE_IMAGE}: rename it without ';': CMake takes a ';' for a list separator")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_firmware_image})

set(_firmware_dir ${CMAKE_BINARY_DIR}/firmware_image)
file(MAKE_DIRECTORY ${_firmware_dir})
file(REMOVE ${_firmware_dir}/image.json)
set(FIRMWARE_RAW_IMAGE ${_firmware_dir}/firmware.bin)
_firmware_read(${_firmware_image} ${FIRMWARE_IMAGE_NAME} ${FIRMWARE_RAW_IMAGE} FIRMWARE_IMAGE "")
set(FIRMWARE_IMAGE_LINE "Firmware image ${FIRMWARE_IMAGE_NAME}, ${FIRMWARE_IMAGE_SIZE} bytes, CRC ${FIRMWARE_IMAGE_CRC}")
if(NOT FIRMWARE_IMAGE_CHECK)
  string(APPEND FIRMWARE_IMAGE_LINE ", NOT CHECKED")
  message(WARNING "FIRMWARE_IMAGE_CHECK is OFF: ${FIRMWARE_IMAGE_NAME} is embedded WITHOUT the check of its "
          "vector table against ${FIRMWARE_FLASH_BASE}. A device given an image that is not an application "
          "linked for that address will not start.")
endif()
message(STATUS "${FIRMWARE_IMAGE_LINE}, version ${FIRMWARE_VERSION}")

# For the release script: the figures of release.json's "image", the CRC with four digits.
math(EXPR _firmware_crc "0x10000 + ${FIRMWARE_IMAGE_CRC}" OUTPUT_FORMAT HEXADECIMAL)
string(SUBSTRING "${_firmware_crc}" 3 4 _firmware_crc)
file(SHA256 "${_firmware_image}" _firmware_sha256)
if(FIRMWARE_IMAGE_CHECK)
  set(_firmware_checked true)
else()
  set(_firmware_checked false)
endif()
file(WRITE ${_firmware_dir}/image.json
"{
  \"file\": \"${FIRMWARE_IMAGE_NAME}\",
  \"format\": \"${FIRMWARE_IMAGE_FORMAT}\",
  \"size\": ${FIRMWARE_IMAGE_SIZE},
  \"zero_filled_size\": ${FIRMWARE_IMAGE_FILLED_SIZE},
  \"crc16\": \"0x${_firmware_crc}\",
  \"sha256\": \"${_firmware_sha256}\",
  \"checked\": ${_firmware_checked}
}
")
