# The platform layer is the floor: its files include only the platform's own
# headers and the result type (common/), never the core above it (input/,
# capture/, commands/ ...), so the core can be replaced or tested without it.
# Run as: cmake -DSOURCE_DIR=<repo>/src -P platform_floor.cmake
file(GLOB_RECURSE files ${SOURCE_DIR}/platform/*.h ${SOURCE_DIR}/platform/*.cpp ${SOURCE_DIR}/common/*.h)
set(upward "")
foreach(file IN LISTS files)
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "^(platform|common)/")
      file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
      list(APPEND upward "${name} includes ${header}")
    endif()
  endforeach()
endforeach()
if(upward)
  list(JOIN upward "\n  " text)
  message(FATAL_ERROR "The platform layer reaches above itself:\n  ${text}")
endif()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "No platform sources under ${SOURCE_DIR}")
endif()
