# filter_log_layer(NAME SOURCES src... [DEPS target...])
#
# One static library per folder (or per piece of a folder that lower layers
# share), linked only against the layers below it. Beside each library a
# shared "layer check" is linked from all of its objects with
# --no-undefined: a call into a layer the library does not list in DEPS has
# no definition there, and the build stops with an undefined-reference
# error naming the symbol. So the direction in ARCHITECTURE.md is enforced,
# not only described.
function(filter_log_layer name)
  cmake_parse_arguments(LAYER "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${LAYER_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_libraries(${name} PUBLIC ${LAYER_DEPS})
  # Sanitizer runtimes of clang (fuzz builds) exist for executables only, so
  # a --no-undefined shared link cannot be made there; gcc builds check.
  if(NOT FILTER_LOG_FUZZ)
    add_library(${name}_layer_check SHARED ${CMAKE_SOURCE_DIR}/cmake/layer_check.cc)
    target_link_libraries(${name}_layer_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
    target_link_options(${name}_layer_check PRIVATE -Wl,--no-undefined)
    set_target_properties(${name}_layer_check PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer_check)
  endif()
endfunction()
