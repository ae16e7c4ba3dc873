# Builds the driver core a second time as freestanding code and links all of it into a small
# program by the C compiler driver, which adds no C++ run-time library. Anything that needs one
# (operator new, exceptions, RTTI, guarded statics) fails this link. A second step rejects static
# constructors and exit-time destructors, which firmware never runs.
add_library(nvram_core_freestanding STATIC ${NVRAM_CORE_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/freestanding_main.cpp)
target_include_directories(nvram_core_freestanding PUBLIC ${NVRAM_CORE_ROOTS})
target_compile_options(nvram_core_freestanding PRIVATE ${NVRAM_CORE_FLAGS} -ffreestanding -fno-sanitize=all)

set(NVRAM_FREESTANDING_PROGRAM ${CMAKE_BINARY_DIR}/freestanding/nvram_core_linked)
add_custom_command(OUTPUT ${NVRAM_FREESTANDING_PROGRAM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/freestanding
  COMMAND ${CMAKE_C_COMPILER} -o ${NVRAM_FREESTANDING_PROGRAM}
          -Wl,--whole-archive $<TARGET_FILE:nvram_core_freestanding> -Wl,--no-whole-archive
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:nvram_core_freestanding> -P ${CMAKE_SOURCE_DIR}/cmake/check_no_static_init.cmake
  DEPENDS nvram_core_freestanding ${CMAKE_SOURCE_DIR}/cmake/check_no_static_init.cmake
  COMMENT "Linking the driver core without the C++ run-time library"
  VERBATIM)
add_custom_target(nvram_freestanding_link ALL DEPENDS ${NVRAM_FREESTANDING_PROGRAM})
