# cmake -DBUILD=<build folder> -P include_roots.cmake: a file that includes a module its target
# links compiles; one that includes a module above it fails to, for want of the header.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target layers_downward_probe
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "an include of a linked module did not compile:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target layers_upward_probe
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
    message(FATAL_ERROR "an include of a module above compiled")
endif()
if(NOT output MATCHES "platform/stores/CertStore.h: No such file")
    message(FATAL_ERROR "the upward include failed for another reason:\n${output}")
endif()
message(STATUS "include roots: a linked module's header compiles, an upper module's does not")
