# The program's sources, less main: the portable ones, and for each layer
# that reaches the operating system the file of the system it is built
# for. A platform is added by adding its files, named after it.
set(TOPOCONV_PLATFORM posix)
if(WIN32)
  set(TOPOCONV_PLATFORM win32)
elseif(EMSCRIPTEN)
  set(TOPOCONV_PLATFORM web)
endif()
set(topoconv_portable
  console files workers memory driver conversion dem_input grid scale_factor
  kernels band_schedule bsq_output envi_header command_line)
set(topoconv_platform_layers console files signals workers memory)
set(TOPOCONV_SOURCES)
foreach(unit ${topoconv_portable})
  list(APPEND TOPOCONV_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/${unit}.cpp)
endforeach()
foreach(layer ${topoconv_platform_layers})
  list(APPEND TOPOCONV_SOURCES
       ${CMAKE_CURRENT_LIST_DIR}/../src/${layer}_${TOPOCONV_PLATFORM}.cpp)
endforeach()
# Only POSIX maps the input; elsewhere its samples are copied.
if(NOT TOPOCONV_PLATFORM STREQUAL posix)
  list(APPEND TOPOCONV_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../src/memory_unmapped.cpp)
endif()
