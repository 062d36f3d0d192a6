# The cases of a Python test suite, as it lists them (`python3 SUITE --list`, one a line), for the
# build to register one test each, so that their waits overlap when ctest runs tests in parallel.
# The suite's file is a configure dependency: a new case is picked up when the file changes.
#   listed_cases(SUITE OUT)   sets OUT to the list
function(listed_cases suite out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${suite})
  execute_process(COMMAND python3 ${suite} --list OUTPUT_VARIABLE cases RESULT_VARIABLE listed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(name ${suite} NAME)
  if(NOT listed EQUAL 0 OR cases STREQUAL "")
    message(FATAL_ERROR "${name} --list failed: ${listed}")
  endif()
  string(REPLACE "\n" ";" cases "${cases}")
  set(${out} ${cases} PARENT_SCOPE)
endfunction()
