# Shared build rules: warnings, the target processor level, the sanitizer build type and the
# helpers each area uses to declare its library, its tests and its benchmarks.

# x86-64-v3 (AVX2, FMA) is the floor; wider kernels are chosen at run time.
add_compile_options(-march=x86-64-v3 -mtune=generic)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wall> $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
                    $<$<COMPILE_LANGUAGE:CXX>:-Werror>)

# "Asan": the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
set(VANTOREL_SANITIZE_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
# GCC 12 reports false "maybe uninitialized" warnings in sanitizer builds (std::function,
# std::regex); the release build keeps the warning. Line tables only (-g1): the sanitizers'
# reports still name every function, file and line, and the tree compiles a third faster with
# objects half the size, which is what keeps the test run short on a small machine.
set(CMAKE_CXX_FLAGS_ASAN "-O1 -g1 ${VANTOREL_SANITIZE_FLAGS} -Wno-maybe-uninitialized" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_ASAN "-O1 -g1 ${VANTOREL_SANITIZE_FLAGS}" CACHE STRING "" FORCE)
# The sanitizer tree links with lld where it is installed (scripts/deps/build.apt): a 60 MB test
# program links in a third of the default linker's time.
set(VANTOREL_ASAN_LINK_FLAGS "${VANTOREL_SANITIZE_FLAGS}")
find_program(VANTOREL_LLD ld.lld)
if(VANTOREL_LLD)
    string(APPEND VANTOREL_ASAN_LINK_FLAGS " -fuse-ld=lld")
endif()
set(CMAKE_EXE_LINKER_FLAGS_ASAN "${VANTOREL_ASAN_LINK_FLAGS}" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "${VANTOREL_ASAN_LINK_FLAGS}" CACHE STRING "" FORCE)
set(CMAKE_MODULE_LINKER_FLAGS_ASAN "${VANTOREL_ASAN_LINK_FLAGS}" CACHE STRING "" FORCE)

# The sanitizer tree compiles each target as one translation unit (CMake's unity build): the
# standard library, JSON, fmt and GoogleTest headers are then parsed, and their templates
# instantiated and instrumented, once a target rather than once a file. That fixed cost is most
# of what a test file costs: a test program of 29 sources compiles in 126 s of one core as one
# unit against 316 s in batches of eight, a library of 29 sources in 86 s against 115 s. Names
# local to one source (anonymous namespaces, statics) must therefore be unique within its
# target; a source that cannot share a unit says so with SKIP_UNITY_BUILD_INCLUSION. An edit
# recompiles its whole target: -DVANTOREL_UNITY_BATCH=8 trades total time for smaller rebuilds.
# The release tree compiles file by file.
option(VANTOREL_UNITY "Batch the sanitizer tree's sources into unity units" ON)
if(CMAKE_BUILD_TYPE STREQUAL "Asan" AND VANTOREL_UNITY)
    set(CMAKE_UNITY_BUILD ON)
    set(VANTOREL_UNITY_BATCH 0 CACHE STRING "Sources per unity unit in the sanitizer tree (0: one per target)")
    set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VANTOREL_UNITY_BATCH})
    # A whole-target unit takes up to about 3 GB to compile: no more compile jobs at once than
    # the memory holds.
    cmake_host_system_information(RESULT vantorel_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
    math(EXPR vantorel_compile_jobs "${vantorel_memory_mb} / 3000")
    if(vantorel_compile_jobs LESS 1)
        set(vantorel_compile_jobs 1)
    endif()
    set_property(GLOBAL APPEND PROPERTY JOB_POOLS vantorel_compile=${vantorel_compile_jobs})
    set(CMAKE_JOB_POOL_COMPILE vantorel_compile)
    # Within a unit each source is an included file, so GCC takes a class of one source that
    # holds a type of its anonymous namespace for a header's class and warns; file by file it
    # does not.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Test and benchmark sources are compiled without optimisation in the sanitizer tree: they are
# most of the tree's compile time, their run time is spent in the libraries (which keep -O1),
# and the benchmarks, built there only on request, are never timed there.
function(vantorel_unoptimised_in_asan target)
    if(CMAKE_BUILD_TYPE STREQUAL "Asan")
        target_compile_options(${target} PRIVATE -O0)
    endif()
endfunction()

# Leak reports that the sanitizer build ignores (cmake/lsan_suppressions.txt: third-party
# allocations kept for the process's lifetime). Each executable of that build carries the list
# itself, so a tool run by hand reports exactly what the same tool reports under CTest.
if(CMAKE_BUILD_TYPE STREQUAL "Asan")
    set(VANTOREL_LSAN_SUPPRESSIONS_CPP ${CMAKE_BINARY_DIR}/lsan_suppressions.cpp)
    file(READ ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.txt VANTOREL_LSAN_SUPPRESSIONS)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.cpp.in
                   ${VANTOREL_LSAN_SUPPRESSIONS_CPP} @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_CURRENT_LIST_DIR}/lsan_suppressions.txt)
endif()

# vantorel_sanitizer_hooks(<executable target>): the suppressions above, in Asan builds only.
function(vantorel_sanitizer_hooks target)
    if(CMAKE_BUILD_TYPE STREQUAL "Asan")
        target_sources(${target} PRIVATE ${VANTOREL_LSAN_SUPPRESSIONS_CPP})
    endif()
endfunction()

# vantorel_library(<area> [DEPS targets...] [EXCLUDE files...])
# Builds every .cpp/.c directly in the current source folder into vantorel_<area>
# (slashes become underscores: ml/tensor -> vantorel_ml_tensor). Headers are included as
# "<area>/<file>.h" from src/.
function(vantorel_library area)
    cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
    string(REPLACE "/" "_" name "${area}")
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    foreach(x IN LISTS A_EXCLUDE)
        list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
    endforeach()
    add_library(vantorel_${name} STATIC ${srcs})
    target_include_directories(vantorel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vantorel_${name} PUBLIC ${A_DEPS})
    set_property(GLOBAL APPEND PROPERTY VANTOREL_LIBRARIES vantorel_${name})
endfunction()

# vantorel_test(<area> [DEPS targets...] [WRAPPER command...] [SUITES names...])
# One GoogleTest binary per area from tests/<area>/*.cpp plus the shared test support.
# Every test runs with HOME and the XDG folders inside its own build folder, so nothing
# touches the real home folder. WRAPPER runs the binary through a launcher (dbus, Xvfb).
# SUITES makes one CTest entry per test suite, <area>.<suite>, so that slow suites run in
# parallel; all of them carry the label <area>.
function(vantorel_test area)
    cmake_parse_arguments(A "" "" "DEPS;WRAPPER;SUITES" ${ARGN})
    string(REPLACE "/" "_" name "${area}")
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_executable(test_${name} ${srcs})
    vantorel_sanitizer_hooks(test_${name})
    vantorel_unoptimised_in_asan(test_${name})
    target_link_libraries(test_${name} PRIVATE ${A_DEPS} vantorel_test_support GTest::gmock
                                               GTest::gtest_main)
    # The fixture folders are found at run time through the support library, so no test file
    # carries the clone's absolute path on its command line (which would defeat the cache).
    file(RELATIVE_PATH data_rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/data)
    target_compile_options(test_${name} PRIVATE -include support/source_tree.h)
    target_compile_definitions(test_${name} PRIVATE
        "VANTOREL_SOURCE_DIR=::vantorel::testing::source_dir()"
        "VANTOREL_TEST_DATA_DIR=::vantorel::testing::source_path(\"${data_rel}\")")
    set(home ${CMAKE_CURRENT_BINARY_DIR}/home)
    set(entries)
    if(A_SUITES)
        foreach(suite IN LISTS A_SUITES)
            # A wrapper's XVFB_DISPLAY becomes a display number of this entry's own, where its
            # search for a free display starts: suites started at once never race for one.
            get_property(display GLOBAL PROPERTY VANTOREL_NEXT_DISPLAY)
            if(NOT display)
                set(display 100)
            endif()
            math(EXPR next "${display} + 5")
            set_property(GLOBAL PROPERTY VANTOREL_NEXT_DISPLAY ${next})
            string(REPLACE "XVFB_DISPLAY" "${display}" wrapper "${A_WRAPPER}")
            add_test(NAME ${name}.${suite}
                     COMMAND ${wrapper} $<TARGET_FILE:test_${name}> --gtest_filter=${suite}.*
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
            list(APPEND entries ${name}.${suite})
        endforeach()
    else()
        add_test(NAME ${name} COMMAND ${A_WRAPPER} $<TARGET_FILE:test_${name}>
                 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set(entries ${name})
    endif()
    set_tests_properties(${entries} PROPERTIES
        ENVIRONMENT "HOME=${home};XDG_DATA_HOME=${home}/.local/share;XDG_CONFIG_HOME=${home}/.config;XDG_CACHE_HOME=${home}/.cache;VANTOREL_TEST_BIN_DIR=${CMAKE_BINARY_DIR}"
        TIMEOUT 1800 LABELS ${name})
endfunction()

# vantorel_bench(<name> SOURCES files... DEPS targets...)
function(vantorel_bench name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(bench_${name} ${A_SOURCES})
    vantorel_sanitizer_hooks(bench_${name})
    vantorel_unoptimised_in_asan(bench_${name})
    target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
    target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# vantorel_write_layer_list(<file> <areas in layer order...>)
# Writes one line per area library, lowest first, with the areas it links directly
# ("db: security core"). The layer test (tests/layers) checks every include under src/ and
# every link against it: a library includes only its own area and the lower areas it names.
function(vantorel_write_layer_list file)
    set(lines "# area: the areas its library links directly (written by the build)\n")
    foreach(area IN LISTS ARGN)
        string(REPLACE "/" "_" name "${area}")
        if(NOT TARGET vantorel_${name})
            continue()
        endif()
        get_target_property(libs vantorel_${name} LINK_LIBRARIES)
        set(deps "")
        foreach(other IN LISTS ARGN)
            string(REPLACE "/" "_" other_name "${other}")
            if("vantorel_${other_name}" IN_LIST libs)
                list(APPEND deps ${other})
            endif()
        endforeach()
        list(JOIN deps " " deps)
        string(APPEND lines "${area}: ${deps}\n")
    endforeach()
    file(CONFIGURE OUTPUT ${file} CONTENT "${lines}" @ONLY)
endfunction()
