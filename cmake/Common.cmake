# Shared compile settings and helpers for every target.

add_library(bv_warnings INTERFACE)
target_compile_options(bv_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

if(BV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(BV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# bv_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [ENV VAR=value])
# One GoogleTest executable, registered with ctest test by test (tests that touch files use
# bvtest::TempHome from tests/support for a private HOME). ENV replaces the default environment
# (QT_QPA_PLATFORM=offscreen) with one VAR=value.
function(bv_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock bv_warnings bv_testsupport)
  # Where the sources, the build and the bundle resources are, for tests that need files from them.
  target_compile_definitions(${T_NAME} PRIVATE
    BV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BV_BUILD_DIR="${CMAKE_BINARY_DIR}"
    BV_RESOURCES_DIR="${BV_RESOURCES_DIR}" QV_RESOURCES_DIR="${QV_RESOURCES_DIR}")
  set(env "QT_QPA_PLATFORM=offscreen")
  if(T_ENV)
    set(env "${T_ENV}")
  endif()
  set(props ENVIRONMENT "${env}" TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# bv_add_fuzzer(NAME name SOURCES a.cpp LIBS ...) -- only with BV_FUZZ (clang, libFuzzer).
function(bv_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT BV_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY BV_FUZZERS ${F_NAME})
endfunction()
