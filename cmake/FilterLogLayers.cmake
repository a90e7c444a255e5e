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
  filter_log_layer_files(${name} SOURCES ${LAYER_SOURCES} DEPS ${LAYER_DEPS})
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

# filter_log_layer_files(NAME SOURCES src... DEPS target...)
#
# Records which files belong to layer NAME and which layers it sits on, for
# the include check below. filter_log_layer calls it for every layer; a
# library made otherwise (the shared fwbase, the programs' service library)
# calls it itself.
function(filter_log_layer_files name)
  cmake_parse_arguments(LAYER "" "" "SOURCES;DEPS" ${ARGN})
  set(files)
  foreach(src ${LAYER_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0)
      continue()  # generated
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    list(APPEND files ${rel})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY FILTER_LOG_LAYERS ${name})
  set_property(GLOBAL PROPERTY FILTER_LOG_LAYER_FILES_${name} ${files})
  set_property(GLOBAL PROPERTY FILTER_LOG_LAYER_DEPS_${name} ${LAYER_DEPS})
endfunction()

# filter_log_check_includes()
#
# The link check above catches a call into a layer that is not below; an
# include of a layer above that uses only its inline parts (a struct, a
# constant) links fine. So the build also checks every #include "..." of a
# layer's files: a file owned by another layer must be one of the layers it
# sits on, directly or through them. A layer owns its sources, the headers
# of the same names, and the other headers of the folders no other layer
# shares. Called once, after every layer is defined; the check runs in the
# build (target include_layers, which every layer depends on) whenever one
# of the files changes, and stops it with the offending include named.
function(filter_log_check_includes)
  get_property(layers GLOBAL PROPERTY FILTER_LOG_LAYERS)
  set(script "")
  set(all_files)
  # Folders and the layers that have sources in them.
  foreach(layer ${layers})
    get_property(files GLOBAL PROPERTY FILTER_LOG_LAYER_FILES_${layer})
    foreach(f ${files})
      get_filename_component(dir ${f} DIRECTORY)
      string(MAKE_C_IDENTIFIER "${dir}" key)
      list(APPEND dir_layers_${key} ${layer})
      list(REMOVE_DUPLICATES dir_layers_${key})
      list(APPEND dirs ${dir})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(layer ${layers})
    get_property(files GLOBAL PROPERTY FILTER_LOG_LAYER_FILES_${layer})
    set(owned)
    foreach(f ${files})
      list(APPEND owned ${f})
      string(REGEX REPLACE "\\.(cc|cpp|c)$" ".h" header ${f})
      if(NOT header STREQUAL f AND EXISTS ${CMAKE_SOURCE_DIR}/${header})
        list(APPEND owned ${header})
      endif()
    endforeach()
    foreach(dir ${dirs})
      string(MAKE_C_IDENTIFIER "${dir}" key)
      if(dir_layers_${key} STREQUAL layer)
        file(GLOB headers RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${dir}/*.h)
        list(APPEND owned ${headers})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES owned)
    # The layers below, through the layers' DEPS (other targets ignored).
    set(below)
    get_property(pending GLOBAL PROPERTY FILTER_LOG_LAYER_DEPS_${layer})
    while(pending)
      list(POP_FRONT pending dep)
      if(dep IN_LIST layers AND NOT dep IN_LIST below)
        list(APPEND below ${dep})
        get_property(more GLOBAL PROPERTY FILTER_LOG_LAYER_DEPS_${dep})
        list(APPEND pending ${more})
      endif()
    endwhile()
    string(APPEND script "set(FILES_${layer} \"${owned}\")\nset(BELOW_${layer} \"${below}\")\n")
    foreach(f ${owned})
      string(MAKE_C_IDENTIFIER "${f}" key)
      string(APPEND script "set(OWNER_${key} ${layer})\n")
      list(APPEND all_files ${CMAKE_SOURCE_DIR}/${f})
    endforeach()
  endforeach()
  string(APPEND script "set(LAYERS \"${layers}\")\n")
  set(data ${CMAKE_BINARY_DIR}/include_layers/layers.cmake)
  file(WRITE ${data} "${script}")
  set(stamp ${CMAKE_BINARY_DIR}/include_layers/checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DDATA=${data}
      -P ${CMAKE_SOURCE_DIR}/cmake/CheckIncludeLayers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${all_files} ${data} ${CMAKE_SOURCE_DIR}/cmake/CheckIncludeLayers.cmake
    COMMENT "Checking that every layer includes only the layers below it"
    VERBATIM)
  add_custom_target(include_layers DEPENDS ${stamp})
  foreach(layer ${layers})
    add_dependencies(${layer} include_layers)
  endforeach()
endfunction()
