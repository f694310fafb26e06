# Each target names its sources (no globbing), so a new file that nobody
# lists would silently never build, nor its tests run. This finds such files.
# Run as: cmake -DROOT=<repo> -DLISTED=<the targets' sources, joined by |> -P sources_listed.cmake
# Files of another platform's build are left out: the Windows layer and its
# tests, the stand-in encoder of builds without libjpeg, the fuzz targets.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" listed "${LISTED}")
set(names "")
foreach(source IN LISTS listed)
  get_filename_component(name "${source}" NAME)
  list(APPEND names "${name}")
endforeach()
file(GLOB_RECURSE files RELATIVE ${ROOT}
  ${ROOT}/src/*.cpp ${ROOT}/server/*.cpp ${ROOT}/tests/*.cpp ${ROOT}/bench/*.cpp)
list(FILTER files EXCLUDE REGEX "^(src/platform/win32|tests/win32|tests/fuzz)/|node_modules")
set(unlisted "")
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  if(NOT name IN_LIST names)
    list(APPEND unlisted "${file}")
  endif()
endforeach()
if(unlisted)
  list(JOIN unlisted "\n  " text)
  message(FATAL_ERROR "Not in any target's source list:\n  ${text}")
endif()
