# The folders as layers: each folder's code is the object library orq_<folder>, which
# sees only its own folder, the folders it stands on (directly or through them) and the
# public header. Each folder gets its own include root in the build tree, a folder
# holding one link named after it to the source folder; a target's include path is its
# own root and the roots of the targets it links. So `#include "session/..."` in a file
# of transport/ finds no such file and the build stops there, while every file keeps
# the includes it writes today. tests/layers shows a wrong include refused.
#   orq_add_folder(<folder> <folder it includes>...)
# Also sets ORQ_FOLDER_TARGETS (bottom up) and ORQ_CORE_OBJECTS, and fills
# orq_core_usage, through which the tests see every folder.
include_guard(GLOBAL)

set(ORQ_LAYER_ROOTS ${PROJECT_BINARY_DIR}/layers)
add_library(orq_core_usage INTERFACE)
target_link_libraries(orq_core_usage INTERFACE orq_module_base)
# What __FILE__ starts with for the module's sources (the fuzz build names them from
# the clone's root).
if(NOT DEFINED ORQ_MACRO_SOURCE_PREFIX)
  set(ORQ_MACRO_SOURCE_PREFIX ${PROJECT_SOURCE_DIR}/)
endif()
set(ORQ_FOLDER_TARGETS)
set(ORQ_CORE_OBJECTS)

# The include root of <folder>: ${ORQ_LAYER_ROOTS}/<folder>/<folder> links to the source.
function(orq_layer_root folder out)
  set(_root ${ORQ_LAYER_ROOTS}/${folder})
  set(_link ${_root}/${folder})
  if(IS_SYMLINK ${_link})
    file(READ_SYMLINK ${_link} _target)
  else()
    set(_target "")
  endif()
  if(NOT _target STREQUAL "${PROJECT_SOURCE_DIR}/${folder}")
    file(REMOVE ${_link})
    file(MAKE_DIRECTORY ${_root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${_link} SYMBOLIC)
  endif()
  set(${out} ${_root} PARENT_SCOPE)
endfunction()

function(orq_add_folder folder)
  foreach(_below IN LISTS ARGN)
    if(NOT TARGET orq_${_below})
      message(FATAL_ERROR "${folder}/ stands on ${_below}/, which is not declared before it")
    endif()
  endforeach()
  file(GLOB _all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/platform/*.cpp)
  orq_platform_sources(_files ${_all})
  orq_layer_root(${folder} _root)
  add_library(orq_${folder} OBJECT ${_files})
  target_include_directories(orq_${folder} PUBLIC ${_root})
  # __FILE__ of a header reached through the root names the source folder, as it did
  # when the sources' root was on the include path: the same texts in the binaries.
  target_compile_options(orq_${folder} PUBLIC -fmacro-prefix-map=${_root}/=${ORQ_MACRO_SOURCE_PREFIX})
  target_compile_options(orq_${folder} PRIVATE ${ORQ_WARNINGS})
  target_compile_definitions(orq_${folder} PRIVATE ORQ_SERVICE_URL_DEFAULT="${ORQ_SERVICE_URL}")
  list(TRANSFORM ARGN PREPEND orq_ OUTPUT_VARIABLE _below_targets)
  target_link_libraries(orq_${folder} PUBLIC orq_module_base ${_below_targets})
  target_include_directories(orq_core_usage INTERFACE ${_root})
  set(ORQ_FOLDER_TARGETS ${ORQ_FOLDER_TARGETS} orq_${folder} PARENT_SCOPE)
  set(ORQ_CORE_OBJECTS ${ORQ_CORE_OBJECTS} $<TARGET_OBJECTS:orq_${folder}> PARENT_SCOPE)
endfunction()
