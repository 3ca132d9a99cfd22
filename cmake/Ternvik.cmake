set(TERNVIK_EXTERNAL_LIBS Qt5::Core Qt5::Gui Qt5::Widgets Qt5::Network OpenSSL::Crypto OpenSSL::SSL
    Threads::Threads ${CMAKE_DL_LIBS})

# ternvik_add_module(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...])
# One static library per module folder of src/, named ternvik_<name>, made of the listed files (paths
# relative to the folder). A header is included by its path under src/, "<module>/Header.h" (for
# src/platform/stores: "platform/stores/Header.h"). Each module exports its own include root only:
# a folder of the build tree holding one link, from the module's path under src/ to its folder. So
# a header resolves for the module and the modules that link it, and an include of a module that is
# not linked (above it, or beside it and not named) fails to compile.
# PUBLIC: what the module's headers expose; PRIVATE: what only its sources use. Modules form a
# one-way graph; tests/layers checks that includes and link lines agree with it.
function(ternvik_add_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    add_library(ternvik_${name} STATIC ${ARG_SOURCES})
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    set(root ${PROJECT_BINARY_DIR}/include-roots/${name})
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${path} SYMBOLIC)
    target_include_directories(ternvik_${name} PUBLIC ${root})
    target_link_libraries(ternvik_${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# ternvik_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s] [NO_DISPLAY])
# A QtTest executable run through tests/hermetic.sh, which gives it its own HOME, XDG folders,
# TMPDIR and platform root. Labels default to "unit". NO_DISPLAY runs it without any Qt platform
# plugin or X display, for tests that must need none.
function(ternvik_add_test name)
    cmake_parse_arguments(ARG "NO_DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt5::Test ternvik_testsupport ${ARG_LIBS} ${TERNVIK_EXTERNAL_LIBS})
    target_compile_definitions(${name} PRIVATE
        TERNVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        TERNVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 600)
    endif()
    set(runner ${PROJECT_SOURCE_DIR}/tests/hermetic.sh)
    if(ARG_NO_DISPLAY)
        list(APPEND runner env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY)
    endif()
    add_test(NAME ${name} COMMAND ${runner} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    if(ARG_RESOURCE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
endfunction()

# ternvik_add_script_test(<name> <script> [args...]): a shell or Python end-to-end test, run
# hermetically like the QtTest executables, with TERNVIK_BINARY_DIR and TERNVIK_SOURCE_DIR set.
# Labels default to "e2e"; set RESOURCE_LOCK on the caller's side where a fixed port is used.
function(ternvik_add_script_test name script)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/hermetic.sh ${script} ${ARGN})
    set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 900
        ENVIRONMENT "TERNVIK_BINARY_DIR=${PROJECT_BINARY_DIR};TERNVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
