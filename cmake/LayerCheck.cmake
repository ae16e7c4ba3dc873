# Shows that the layering is enforced: each probe is one source file compiled as part of a core
# layer (with exactly that layer's include roots), outside the default build. The test builds the
# probe; it passes only when the compiler stops at the include that reaches above the layer. The
# control probe, with downward includes only, must build.

set(NVRAM_LAYER_PROBES
  "store_includes_store nvram_store -"
  "store_includes_persistence nvram_store persistence/scratch_pool.h"
  "persistence_includes_services nvram_persistence services/set_variable.h"
  "driver_includes_sim nvram_driver sim/nor_flash.h"
  "driver_includes_tests nvram_driver support/store_builder.h")

foreach(probe IN LISTS NVRAM_LAYER_PROBES)
  separate_arguments(probe)
  list(GET probe 0 name)
  list(GET probe 1 layer)
  list(GET probe 2 header)
  set(target nvram_layer_probe_${name})
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/layer_probes/${name}.cpp)
  target_link_libraries(${target} PRIVATE ${layer})
  target_compile_options(${target} PRIVATE ${NVRAM_CORE_FLAGS})
  add_test(NAME LayerCheck.${name}
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
  if(header STREQUAL "-")
    set_tests_properties(LayerCheck.${name} PROPERTIES TIMEOUT 120 RESOURCE_LOCK nvram_build_tree)
  else()
    # GCC: "fatal error: H: No such file or directory"; Clang: "fatal error: 'H' file not found".
    string(REPLACE "." "\\." pattern ${header})
    set_tests_properties(LayerCheck.${name} PROPERTIES TIMEOUT 120 RESOURCE_LOCK nvram_build_tree
      PASS_REGULAR_EXPRESSION "${pattern}'?:? (No such file or directory|file not found)")
  endif()
endforeach()
