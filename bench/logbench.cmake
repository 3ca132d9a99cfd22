add_executable(logbench ${CMAKE_CURRENT_LIST_DIR}/logbench.cpp)
target_link_libraries(logbench PRIVATE ternvik_logging)
