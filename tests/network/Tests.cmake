# The timed exchange the network benchmark (ci/bench-network.sh) runs in its client's
# network namespace. No test of its own: the benchmark is run by a person, not by CI.
if(WIN32)
  return()
endif()

add_executable(orq-netexchange ${CMAKE_CURRENT_LIST_DIR}/ExchangeMain.cpp)
target_link_libraries(orq-netexchange PRIVATE orqcore)
target_compile_options(orq-netexchange PRIVATE ${ORQ_WARNINGS})
