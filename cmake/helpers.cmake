# aspservice_public_headers(TARGET FOLDER...)
# The headers directly in each FOLDER (a path from the source root) are what TARGET shows the
# targets that link it, under the same path as in the tree ("src/automation/variant.h"); headers
# in FOLDER/detail/ are TARGET's own and nobody else can reach them. The public ones are linked
# into build/include/TARGET, which becomes TARGET's public include folder; TARGET's own sources see
# the whole tree.
function(aspservice_public_headers target)
  set(stage ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${stage})
  foreach(folder ${ARGN})
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    file(MAKE_DIRECTORY ${stage}/${folder})
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${stage}/${folder}/${name} SYMBOLIC)
    endforeach()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${stage})
  else()
    target_include_directories(${target} PUBLIC ${stage} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# aspservice_test(NAME [THREADS] SOURCES file... LIBS lib...)
# One GoogleTest executable per test file, registered with CTest one case at a time. Tests see the
# whole tree, the private headers of what they test included. THREADS marks a test that runs
# threads (its own, the host's workers, a served host's): its cases carry the CTest label
# `threads` and the executable is a dependency of the target `thread_tests`, which is what
# scripts/test builds and runs under ThreadSanitizer.
function(aspservice_test name)
  cmake_parse_arguments(ARG "THREADS" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${name}.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set(properties ENVIRONMENT "ASPSERVICE_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_THREADS)
    list(APPEND properties LABELS threads)
    if(NOT TARGET thread_tests)
      add_custom_target(thread_tests)
    endif()
    add_dependencies(thread_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
