# qv_add_test(NAME n SOURCES ... [LIBS ...] [ISOLATED] [NO_GTEST_MAIN] [ENV VAR=value ...])
#
# ISOLATED runs the test in its own IPC and mount namespace with a private tmpfs on /tmp, so tests that use
# System V objects or the pipe directory can run in parallel and leave nothing behind.
# In a cross build the test binary runs under the emulator named by CMAKE_CROSSCOMPILING_EMULATOR.
#
# THREADS marks a test that runs threads: it carries the label "threads" and belongs to the target
# qv_thread_tests, which the ThreadSanitizer flavour builds and runs (ctest -L threads).
set(QV_ISOLATE ${CMAKE_CURRENT_LIST_DIR}/../scripts/isolate --keep ${CMAKE_SOURCE_DIR} --keep ${CMAKE_BINARY_DIR} --)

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
    cmake_parse_arguments(T "ISOLATED;NO_GTEST_MAIN" "NAME;TIMEOUT" "SOURCES;LIBS;ENV;ARGS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    qv_strict(${T_NAME})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qv_settings Threads::Threads)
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
    if(NOT threads_at EQUAL -1)
        set_property(TEST ${T_NAME} APPEND PROPERTY LABELS threads)
        add_dependencies(qv_thread_tests ${T_NAME})
    endif()
endfunction()

# qv_add_fuzz(NAME n SOURCES ... LIBS ...): a libFuzzer target, run as a test for QV_FUZZ_SECONDS in clang builds.
function(qv_add_fuzz)
    cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
    if(NOT QV_FUZZ)
        return()
    endif()
    add_executable(${F_NAME} ${F_SOURCES})
    qv_strict(${F_NAME})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} qv_settings Threads::Threads)
    add_test(NAME ${F_NAME} COMMAND $<TARGET_FILE:${F_NAME}> -max_total_time=${QV_FUZZ_SECONDS} -rss_limit_mb=2048)
    set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 900)
endfunction()
