# The loopback CONNECT proxy as a program, and the member journey through it: every
# exchange of the module must reach the development service inside a tunnel, with the
# proxy's credentials for the proxy alone.
if(WIN32)
  return()
endif()

add_executable(orq-testproxy ${CMAKE_CURRENT_LIST_DIR}/ProxyMain.cpp ${PROJECT_SOURCE_DIR}/tests/common/ConnectProxy.cpp
               ${PROJECT_SOURCE_DIR}/tests/common/Loopback.cpp ${PROJECT_SOURCE_DIR}/tests/common/ServerContext.cpp)
target_include_directories(orq-testproxy PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(orq-testproxy PRIVATE orq_httplib)
target_compile_options(orq-testproxy PRIVATE ${ORQ_WARNINGS})

if(TARGET orq AND TARGET orq-devservice)
  find_program(ORQ_BASH bash)
  find_program(ORQ_PYTHON3 python3)
  if(ORQ_BASH AND ORQ_PYTHON3)
    add_test(NAME journey_proxy COMMAND ${ORQ_BASH} ${PROJECT_SOURCE_DIR}/ci/journey.sh)
    set_tests_properties(journey_proxy PROPERTIES TIMEOUT 300 ENVIRONMENT
                         "ORQ_JOURNEY_BUILD=${CMAKE_BINARY_DIR};ORQ_JOURNEY_PROXY=$<TARGET_FILE:orq-testproxy>")
  endif()
endif()
