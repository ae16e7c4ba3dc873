# The layers of the driver core. Every directory of the core gets an include root of its own in
# the build tree (a directory holding one link to the source directory), so that
# `#include "store/le_bytes.h"` resolves only for a target that was given the store's root. A
# layer's library carries its roots as usage requirements: a layer sees its own directories and
# those of the layers it is linked to, nothing above it, and never sim/ or tests/.

set(NVRAM_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include_roots)
set(NVRAM_CORE_SOURCES "")
set(NVRAM_CORE_ROOTS "")

# Sets VAR to the include root of source directory DIR, creating it on first use.
function(nvram_include_root VAR DIR)
  set(root ${NVRAM_INCLUDE_ROOTS}/${DIR})
  if(NOT EXISTS ${root}/${DIR})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${DIR} ${root}/${DIR} SYMBOLIC)
  endif()
  set(${VAR} ${root} PARENT_SCOPE)
endfunction()

# nvram_add_layer(NAME DIRS dir... [BELOW library...] [EXCLUDE file...]): a static library of every
# .cpp file of the directories but the EXCLUDE ones, compiled as firmware code, on top of the BELOW
# libraries.
function(nvram_add_layer NAME)
  cmake_parse_arguments(LAYER "" "" "DIRS;BELOW;EXCLUDE" ${ARGN})
  set(sources "")
  set(roots "")
  foreach(dir IN LISTS LAYER_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    foreach(excluded IN LISTS LAYER_EXCLUDE)
      list(REMOVE_ITEM dir_sources ${CMAKE_SOURCE_DIR}/${excluded})
    endforeach()
    list(APPEND sources ${dir_sources})
    nvram_include_root(root ${dir})
    list(APPEND roots ${root})
  endforeach()
  # A directory without sources yet still gets its library, so the layer is there to build on.
  if(sources STREQUAL "")
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${roots})
    target_link_libraries(${NAME} INTERFACE ${LAYER_BELOW})
  else()
    add_library(${NAME} STATIC ${sources})
    target_include_directories(${NAME} PUBLIC ${roots})
    target_compile_options(${NAME} PRIVATE ${NVRAM_CORE_FLAGS})
    target_link_libraries(${NAME} PUBLIC ${LAYER_BELOW})
  endif()
  set(NVRAM_CORE_SOURCES ${NVRAM_CORE_SOURCES} ${sources} PARENT_SCOPE)
  set(NVRAM_CORE_ROOTS ${NVRAM_CORE_ROOTS} ${roots} PARENT_SCOPE)
endfunction()
