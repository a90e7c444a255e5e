cmake_minimum_required(VERSION 3.20)
# cmake -DSOURCE_DIR=... -DDATA=.../layers.cmake -P CheckIncludeLayers.cmake
#
# Reads the layers' files, owners and the layers below each
# (filter_log_check_includes writes DATA) and fails, naming every offending
# line, when a file includes a file of a layer that is not below its own.
# A quoted include is looked for beside the including file first, then
# from the top of the tree, as the compiler does.
include(${DATA})
set(faults "")
foreach(layer ${LAYERS})
  foreach(f ${FILES_${layer}})
    file(STRINGS ${SOURCE_DIR}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(dir ${f} DIRECTORY)
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
      if(dir AND EXISTS ${SOURCE_DIR}/${dir}/${included})
        set(target ${dir}/${included})
      else()
        set(target ${included})
      endif()
      string(MAKE_C_IDENTIFIER "${target}" key)
      set(owner "${OWNER_${key}}")
      if(owner AND NOT owner STREQUAL layer AND NOT owner IN_LIST BELOW_${layer})
        string(APPEND faults
          "  ${f} (layer ${layer}) includes ${target} (layer ${owner}), not below it\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "upward includes:\n${faults}"
    "Move the code to the layer where it belongs, or make the layer depend on the other "
    "(DEPS in its CMakeLists.txt) if that is the direction.")
endif()
