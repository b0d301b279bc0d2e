# Helpers shared by every layer's CMakeLists.txt.

# veltrax_unity(<target>)
# Compiles the target's files a few at a time as one translation unit, when
# VELTRAX_UNITY is on: most of a unit's compile time goes to the code of the
# standard library, nlohmann/json, {fmt} and GoogleTest that every file
# instantiates again, and a batch instantiates it once. File-local names
# (anonymous namespaces, statics) must then be unique within a folder.
function(veltrax_unity target)
  if(VELTRAX_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${VELTRAX_UNITY_BATCH})
  endif()
endfunction()

# veltrax_library(<name> DEPS <targets...>)
# A static library from every .cpp below the calling folder, except those
# under a tests/ or bin/ folder.
function(veltrax_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(tests|bin)/")
  if(NOT sources)
    # A layer with headers only (or none yet) still links its dependencies.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  veltrax_unity(${name})
  veltrax_pch(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# veltrax_tests(<label> DEPS <targets...> [EXCLUDE <regex>] [PROPERTIES <name value...>])
# One GoogleTest program from the calling folder's tests/*.cpp, each test
# registered with CTest under <label> and any further PROPERTIES; files
# matching EXCLUDE are left out.
function(veltrax_tests label)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;PROPERTIES" ${ARGN})
  if(NOT VELTRAX_TESTS)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  set(target ${label}-tests)
  add_executable(${target} ${sources})
  veltrax_unity(${target})
  veltrax_pch(${target} TESTS)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    VELTRAX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELTRAX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The item locks of the hosted sources' writes go under a home of the
  # tree's own, never the user's, and a folder of its own stands in for
  # /tmp (item_lock.hpp).
  set(lock_home ${PROJECT_BINARY_DIR}/test-lock-home)
  set(lock_tmp ${PROJECT_BINARY_DIR}/test-lock-tmp)
  file(MAKE_DIRECTORY ${lock_home} ${lock_tmp})
  file(CHMOD ${lock_home} ${lock_tmp} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    # A parameterised test is named by its case's name alone, without the
    # value gtest prints beside it: a name with spaces is one that ctest
    # cannot read back from the times it keeps.
    NO_PRETTY_VALUES
    # Listing the tests of a sanitizer build can take seconds on a busy machine.
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${label}
               ENVIRONMENT_MODIFICATION QZV_ITEM_LOCK_HOME=set:${lock_home}
               ENVIRONMENT QZV_ITEM_LOCK_TMP=${lock_tmp}
               ${ARG_PROPERTIES})
endfunction()

# Precompiled headers. Parsing the standard library, nlohmann/json, {fmt}
# and GoogleTest is a large share of most units' compile time, and unity
# batches still parse them once per batch; precompiled, they are parsed once
# per tree. Two small carrier targets build them (one without GoogleTest for
# the libraries and programs, one with it for the tests), and every other
# target reuses one. A unit must still include what it uses: the lint tree
# and builds with VELTRAX_PCH off compile without them. ccache caches units
# built this way only with `sloppiness = pch_defines,time_macros`; without
# it they are compiled, not cached.
set(VELTRAX_PCH_HEADERS
  <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <functional>
  <map> <memory> <optional> <set> <string> <string_view> <utility> <variant>
  <vector> <fmt/format.h> <nlohmann/json.hpp>)

# veltrax_pch_carriers(): the two carriers, once, after the packages are found.
function(veltrax_pch_carriers)
  if(NOT VELTRAX_PCH)
    return()
  endif()
  set(anchor ${PROJECT_BINARY_DIR}/veltrax_pch.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Carries the precompiled headers.\n")
  add_library(veltrax-pch OBJECT ${anchor})
  target_link_libraries(veltrax-pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(veltrax-pch PRIVATE ${VELTRAX_PCH_HEADERS})
  if(VELTRAX_TESTS)
    add_library(veltrax-test-pch OBJECT ${anchor})
    target_link_libraries(veltrax-test-pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json
      GTest::gtest)
    target_precompile_headers(veltrax-test-pch PRIVATE ${VELTRAX_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endfunction()

# veltrax_pch(<target> [TESTS])
# The target's units start from the precompiled headers (with GoogleTest
# when TESTS is given). The target gets the packages the headers come from,
# so that it compiles with the macros they were precompiled with.
function(veltrax_pch target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(NOT VELTRAX_PCH)
    return()
  endif()
  if(ARG_TESTS)
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(${target} REUSE_FROM veltrax-test-pch)
  else()
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${target} REUSE_FROM veltrax-pch)
  endif()
endfunction()
