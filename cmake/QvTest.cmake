# qv_add_test(NAME n SOURCES ... [LIBS ...] [ISOLATED] [VTOKEN] [NO_GTEST_MAIN] [ENV VAR=value ...])
#
# Every test sees the shared support headers (tests/support, "test_support/..."); the model token needs
# qv_model_token in LIBS.
# ISOLATED runs the test in its own IPC and mount namespace with a private tmpfs on /tmp, so tests that use
# System V objects or the pipe directory can run in parallel and leave nothing behind.
# VTOKEN runs the test against the virtual token (qv_use_vtoken: the libusb stand-in ahead of libusb, and the
# fixture library); such a test starts a daemon with a socket under /tmp, so give it ISOLATED as well.
# In a cross build the test binary runs under the emulator named by CMAKE_CROSSCOMPILING_EMULATOR.
#
# THREADS marks a test that runs threads: it carries the label "threads" and belongs to the target
# qv_thread_tests, which the ThreadSanitizer flavour builds and runs (ctest -L threads).
set(QV_ISOLATE ${CMAKE_CURRENT_LIST_DIR}/../scripts/isolate --keep ${CMAKE_SOURCE_DIR} --keep ${CMAKE_BINARY_DIR} --)
include(${CMAKE_CURRENT_LIST_DIR}/../tests/vtoken/qv_use_vtoken.cmake)

function(qv_test_command out target isolated)
    set(cmd)
    if(isolated)
        list(APPEND cmd ${QV_ISOLATE})
    endif()
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        list(APPEND cmd ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    list(APPEND cmd $<TARGET_FILE:${target}>)
    set(${out} ${cmd} PARENT_SCOPE)
endfunction()

add_custom_target(qv_thread_tests)

function(qv_add_test)
    # THREADS is taken out before the other arguments are parsed.
    list(FIND ARGN THREADS threads_at)
    list(REMOVE_ITEM ARGN THREADS)
    cmake_parse_arguments(T "ISOLATED;NO_GTEST_MAIN;VTOKEN" "NAME;TIMEOUT" "SOURCES;LIBS;ENV;ARGS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    qv_strict(${T_NAME})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qv_settings qv_test_support Threads::Threads)
    if(T_NO_GTEST_MAIN)
        target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gmock)
    else()
        target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main GTest::gmock)
    endif()
    qv_test_command(cmd ${T_NAME} "${T_ISOLATED}")
    add_test(NAME ${T_NAME} COMMAND ${cmd} ${T_ARGS})
    set(env ${QV_TEST_ENV} ${T_ENV})
    if(env)
        set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}")
    endif()
    if(T_TIMEOUT)
        set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
    else()
        set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600)
    endif()
    if(T_VTOKEN)
        qv_use_vtoken(${T_NAME})
    endif()
    if(NOT threads_at EQUAL -1)
        set_property(TEST ${T_NAME} APPEND PROPERTY LABELS threads)
        add_dependencies(qv_thread_tests ${T_NAME})
    endif()
endfunction()

# qv_add_fuzz(NAME n SOURCES ... LIBS ... [SEEDS dir] [RUNS n]): a libFuzzer target, built in clang host builds.
#
# The code under test is instrumented, not only the harness: each static library of ours (src/) named in LIBS is
# compiled once more with the fuzzer's coverage counters (target <lib>_fuzzcov, shared by every target that names
# the library) and linked in its place; what those libraries link in turn stays as it is, so name the library
# under test, not a library together with one it links.
#
# Two tests:
#   n           fuzzes for QV_FUZZ_SECONDS, starting from the seed corpus SEEDS (default: seeds/<n> beside the
#               calling CMakeLists.txt; without it, from nothing); what it finds goes to <n>.corpus in the build
#               tree, never to the seeds.
#   n_coverage  runs the seeds and RUNS (default 500) mutations of them, with a fixed random seed, through n and
#               through n_harness, the same harness linked against the uninstrumented libraries, and fails unless
#               n covers at least MIN_PERCENT (default 200) per cent of the edges of the harness alone: a target
#               whose code under test is not instrumented sees little more than its own harness. Code written
#               without branches on purpose (constant-time arithmetic) has few edges: its target asks for less.
set(QV_FUZZ_COVERAGE ${CMAKE_CURRENT_LIST_DIR}/../tests/support/fuzz_coverage.sh)

function(qv_fuzz_instrumented lib out)
    set(${out} ${lib} PARENT_SCOPE)
    if(NOT TARGET ${lib})
        return()
    endif()
    get_target_property(type ${lib} TYPE)
    get_target_property(dir ${lib} SOURCE_DIR)
    string(FIND "${dir}/" "${CMAKE_SOURCE_DIR}/src/" at)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR NOT at EQUAL 0)
        return()
    endif()
    set(copy ${lib}_fuzzcov)
    if(NOT TARGET ${copy})
        get_target_property(srcs ${lib} SOURCES)
        set(abs)
        foreach(src ${srcs})
            if(IS_ABSOLUTE ${src})
                list(APPEND abs ${src})
            else()
                list(APPEND abs ${dir}/${src})
            endif()
        endforeach()
        add_library(${copy} STATIC EXCLUDE_FROM_ALL ${abs})
        foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
            get_target_property(value ${lib} ${prop})
            if(value)
                set_property(TARGET ${copy} PROPERTY ${prop} ${value})
            endif()
        endforeach()
        target_compile_options(${copy} PRIVATE -fsanitize=fuzzer-no-link)
        get_target_property(links ${lib} LINK_LIBRARIES)
        if(links)
            target_link_libraries(${copy} PUBLIC ${links})
        endif()
    endif()
    set(${out} ${copy} PARENT_SCOPE)
endfunction()

function(qv_add_fuzz)
    cmake_parse_arguments(F "" "NAME;SEEDS;RUNS;MIN_PERCENT" "SOURCES;LIBS" ${ARGN})
    if(NOT QV_FUZZ)
        return()
    endif()
    if(NOT F_SEEDS)
        set(F_SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${F_NAME})
    endif()
    if(NOT F_RUNS)
        set(F_RUNS 500)
    endif()
    if(NOT F_MIN_PERCENT)
        set(F_MIN_PERCENT 200)
    endif()
    set(instrumented)
    foreach(lib ${F_LIBS})
        qv_fuzz_instrumented(${lib} copy)
        list(APPEND instrumented ${copy})
    endforeach()
    foreach(exe ${F_NAME} ${F_NAME}_harness)
        add_executable(${exe} ${F_SOURCES})
        qv_strict(${exe})
        target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
        target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${exe} PRIVATE qv_settings qv_test_support Threads::Threads)
    endforeach()
    target_link_libraries(${F_NAME} PRIVATE ${instrumented})
    target_link_libraries(${F_NAME}_harness PRIVATE ${F_LIBS})

    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
    file(MAKE_DIRECTORY ${corpus})
    if(NOT IS_DIRECTORY ${F_SEEDS})
        set(F_SEEDS)
    endif()
    add_test(NAME ${F_NAME} COMMAND $<TARGET_FILE:${F_NAME}> -max_total_time=${QV_FUZZ_SECONDS} -rss_limit_mb=2048
             ${corpus} ${F_SEEDS})
    set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 900)
    add_test(NAME ${F_NAME}_coverage
             COMMAND ${QV_FUZZ_COVERAGE} $<TARGET_FILE:${F_NAME}> $<TARGET_FILE:${F_NAME}_harness> ${F_RUNS} ${F_MIN_PERCENT} ${F_SEEDS})
    set_tests_properties(${F_NAME}_coverage PROPERTIES TIMEOUT 300)
endfunction()
