add_executable(token_scan ${CMAKE_CURRENT_LIST_DIR}/token_scan.cpp)
target_include_directories(token_scan SYSTEM PRIVATE ${P11KIT_INCLUDE_DIRS})
target_link_libraries(token_scan PRIVATE ${CMAKE_DL_LIBS})
