# Shared build settings and the helpers every component uses.
#
#   qor_add_library(<name> SOURCES ... [DEPS ...])   one static library per component folder
#   qor_add_gtest(<name> SOURCES ... [DEPS ...])     one GoogleTest executable, tests registered with ctest
#   qor_kernel_flags(<source> <flags...>)            per-file instruction-set flags for kernel files

# Flags every translation unit of the project gets: baseline x86-64, no contraction of
# multiply-add, no fast-math. Results must be reproducible and NaN handling exact.
add_library(qor_build_flags INTERFACE)
target_compile_options(qor_build_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-ffp-contract=off -fno-fast-math -Wall -Wextra>)
# CI builds its trees with QOR_WERROR: a new warning fails the build there, while a newer
# compiler's new warnings never stop a user's `pip install .`.
option(QOR_WERROR "Treat compiler warnings as errors" OFF)
if(QOR_WERROR)
  target_compile_options(qor_build_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX,C>:-Werror>)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_compile_options(qor_build_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX,C>:-march=x86-64>)
endif()
# Headers are included by their path from the repository root.
target_include_directories(qor_build_flags INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
find_package(Threads REQUIRED)
target_link_libraries(qor_build_flags INTERFACE Threads::Threads)

if(QOR_SANITIZE)
  set(_qor_san -fsanitize=${QOR_SANITIZE} -fno-omit-frame-pointer)
  if(QOR_SANITIZE MATCHES "undefined")
    list(APPEND _qor_san -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_qor_san})
  add_link_options(${_qor_san})
  add_compile_definitions(QOR_SANITIZED=1)
endif()

function(qor_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC qor_build_flags ${A_DEPS})
  if(QOR_SANITIZE STREQUAL "thread")
    # The ThreadSanitizer tree builds only what its concurrency suites link.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

function(qor_kernel_flags source)
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${ARGN}")
endfunction()

if(QOR_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Suites marked TSAN are the concurrency suites; they alone are built in the ThreadSanitizer
# tree. Every suite runs in the plain and the AddressSanitizer trees.
function(qor_add_gtest name)
  cmake_parse_arguments(A "TSAN" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QOR_BUILD_TESTS)
    return()
  endif()
  if(QOR_SANITIZE STREQUAL "thread" AND NOT A_TSAN)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Each test is labelled with its component's folder: `ctest -L core/qor-dsp` runs one.
  file(RELATIVE_PATH label ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "QOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_DEATH_TEST_STYLE=threadsafe"
               LABELS "${label}")
endfunction()

# Compile checks: one syntax-only compile of SOURCE per name in CASES, with CASE_MACRO set to
# the case's index. Case 0 must compile; every later case must fail to. INCLUDES adds include
# flags (as -I arguments) beyond the project's own.
function(qor_add_compile_checks)
  cmake_parse_arguments(A "" "SOURCE;CASE_MACRO" "CASES;INCLUDES" ${ARGN})
  if(NOT QOR_BUILD_TESTS)
    return()
  endif()
  list(LENGTH A_CASES count)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    list(GET A_CASES ${index} name)
    add_test(NAME ${name}
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -D${A_CASE_MACRO}=${index}
              -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/include ${A_INCLUDES} ${A_SOURCE})
    if(NOT index EQUAL 0)
      set_tests_properties(${name} PROPERTIES WILL_FAIL TRUE)
    endif()
  endforeach()
endfunction()
