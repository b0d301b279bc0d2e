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
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    VELTRAX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELTRAX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    # Listing the tests of a sanitizer build can take seconds on a busy machine.
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${label} ${ARG_PROPERTIES})
endfunction()
