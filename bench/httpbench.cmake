add_executable(httpbench ${CMAKE_CURRENT_LIST_DIR}/httpbench.cpp)
target_link_libraries(httpbench PRIVATE ternvik_httpserver)
