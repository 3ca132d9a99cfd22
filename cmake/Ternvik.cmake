# ternvik_add_module(<name> SOURCES ... [LIBS ...])
# One static library per folder of src/; the target is named ternvik_<name> and its folder is
# the include root, so a header is included as "<name>/Header.h".
function(ternvik_add_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(ternvik_${name} STATIC ${ARG_SOURCES})
    target_include_directories(ternvik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ternvik_${name} PUBLIC ${ARG_LIBS})
endfunction()

# ternvik_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s])
# A QtTest executable run through tests/hermetic.sh, which gives it its own HOME, XDG folders,
# TMPDIR and platform root.
function(ternvik_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt5::Test ternvik_testsupport ${ARG_LIBS})
    target_compile_definitions(${name} PRIVATE
        TERNVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        TERNVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 600)
    endif()
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/hermetic.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    if(ARG_RESOURCE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
endfunction()

# ternvik_add_script_test(<name> <script> [args...]): a shell or Python end-to-end test, run
# hermetically like the QtTest executables. Labels and locks are set by the caller.
function(ternvik_add_script_test name script)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/hermetic.sh ${script} ${ARGN})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "TERNVIK_BINARY_DIR=${PROJECT_BINARY_DIR};TERNVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        TIMEOUT 900)
endfunction()
