# The layers hold: a file of one folder that includes a header of a folder it does not
# stand on finds no such file. Each case is a probe, a one-line source built the way
# the folder's own files are (linking orq_<folder>), that includes a header of another
# folder; the test builds the probes one after another and reads each verdict.
#   <name> <folder of the probe> <folder of the header> <refused|seen>
set(_orq_layer_cases
    support_up        support   transport refused
    transport_up      transport session   refused
    transport_beside  transport device    refused
    device_beside     device    transport refused
    session_up        session   business  refused
    business_up       business  module    refused
    session_down      session   transport seen
    session_device    session   device    seen
    business_below    business  device    seen
    module_down       module    transport seen)

set(_orq_probe_dir ${CMAKE_BINARY_DIR}/layer-probes)
set(_orq_probe_args)
while(_orq_layer_cases)
  list(POP_FRONT _orq_layer_cases _name _from _to _verdict)
  # Any header of the folder: the probe holds whatever the folder's files are called.
  file(GLOB _headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${_to}/*.h)
  list(GET _headers 0 _header)
  file(RELATIVE_PATH _header ${PROJECT_SOURCE_DIR} ${_header})
  set(_source ${_orq_probe_dir}/${_name}.cpp)
  file(CONFIGURE OUTPUT ${_source} CONTENT "#include \"${_header}\"\n")
  add_library(orq_layer_probe_${_name} OBJECT EXCLUDE_FROM_ALL ${_source})
  target_link_libraries(orq_layer_probe_${_name} PRIVATE orq_${_from})
  list(APPEND _orq_probe_args "${_name}:orq_layer_probe_${_name}:${_header}:${_verdict}")
endwhile()
string(REPLACE ";" "," _orq_probe_args "${_orq_probe_args}")
# The probes build in this build tree, one build at a time.
add_test(NAME layers.WrongIncludeRefused
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DCASES=${_orq_probe_args}
                 -P ${CMAKE_CURRENT_LIST_DIR}/CheckLayers.cmake)
set_tests_properties(layers.WrongIncludeRefused PROPERTIES LABELS layers RESOURCE_LOCK orq_build_tree TIMEOUT 600)
