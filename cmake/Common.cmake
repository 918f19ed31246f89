# Shared compile settings and helpers for every target.

# The project's warning flags apply to every target of the build, the test helpers and the
# build-time generators included. With BV_WERROR (./test sets it, and so CI) a warning fails the
# build, so that their number stays at zero; a compiler's known false positive is silenced at
# its line with the reason, never here.
option(BV_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(BV_WERROR)
  add_compile_options(-Werror)
endif()
# Targets name bv_warnings to say they build with the project's flags (now every target does).
add_library(bv_warnings INTERFACE)

if(BV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(BV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Fuzz builds instrument every library for coverage, not only the fuzz targets themselves.
if(BV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# bv_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [ENV VAR=value] [SERIAL])
# One GoogleTest executable, registered with ctest test by test (tests that touch files use
# bvtest::TempHome from tests/support for a private HOME). ENV replaces the default environment
# (QT_QPA_PLATFORM=offscreen) with one VAR=value.
function(bv_add_test)
  cmake_parse_arguments(T "SERIAL" "NAME" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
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
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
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

# bv_glob_library(target [EXCLUDE regex] [LIBS ...]): a static library of every .cpp in this
# folder and below (re-globbed at build time), so new files need no CMake edit.
function(bv_glob_library target)
  cmake_parse_arguments(L "" "EXCLUDE" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_link_libraries(${target} PUBLIC ${L_LIBS} PRIVATE bv_warnings)
  set_property(TARGET ${target} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
endfunction()

# bv_glob_tests(prefix LIBS ... [LABELS ...] [ENV ...] [SERIAL stem ...]): one test executable per
# *_test.cpp in this folder, named prefix_<file stem>. The tests of the SERIAL files run alone
# (timing against a real server must not share the machine with the rest of the suite).
function(bv_glob_tests prefix)
  cmake_parse_arguments(G "" "" "LIBS;LABELS;ENV;EXTRA_SOURCES;SERIAL" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    set(serial "")
    if(stem IN_LIST G_SERIAL)
      set(serial SERIAL)
    endif()
    bv_add_test(NAME ${prefix}_${stem} SOURCES ${t} ${G_EXTRA_SOURCES} LIBS ${G_LIBS} LABELS ${G_LABELS}
                ENV ${G_ENV} ${serial})
  endforeach()
endfunction()

# bv_add_resource(NAME id OUTPUT file COMMAND ... [DEPENDS ...]): a file generated at build time
# (resources are data made by tools/ generators). The top level makes the programs depend on it.
function(bv_add_resource)
  cmake_parse_arguments(R "" "NAME;OUTPUT" "COMMAND;DEPENDS" ${ARGN})
  add_custom_command(OUTPUT ${R_OUTPUT} COMMAND ${R_COMMAND} DEPENDS ${R_DEPENDS} VERBATIM)
  add_custom_target(res_${R_NAME} ALL DEPENDS ${R_OUTPUT})
  set_property(GLOBAL APPEND PROPERTY BV_RESOURCE_TARGETS res_${R_NAME})
endfunction()

# bv_add_subfolders(): adds every sub-folder of this folder that has a CMakeLists.txt.
macro(bv_add_subfolders)
  file(GLOB bv_subfolders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(bv_subfolder ${bv_subfolders})
    if(IS_DIRECTORY ${bv_subfolder} AND EXISTS ${bv_subfolder}/CMakeLists.txt)
      add_subdirectory(${bv_subfolder})
    endif()
  endforeach()
endmacro()
