# Build helpers shared by every folder.

set(QB_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

if(QB_SANITIZE)
  add_compile_options(-fsanitize=${QB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QB_SANITIZE})
endif()

# In the fuzz build every library the targets exercise (the platform, the
# packet codec, the provider framework, the change-database code, the
# calendar core, the deliverables they load) gives libFuzzer coverage
# feedback; otherwise only each target's own file would, and the targets
# would mutate blind. The targets link the fuzzer runtime (qb_add_fuzzer).
# The standard library's string members give no feedback (see the list).
if(QB_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link
                      -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz-coverage-ignore.txt)
endif()

# Code of this project compiles with the warnings as errors.
function(qb_warnings target)
  target_compile_options(${target} PRIVATE ${QB_WARNINGS})
endfunction()

# A deliverable: a shared library loaded through the platform's loader,
# built with hidden visibility so that only its declared exports are seen.
function(qb_add_deliverable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  # SHARED rather than MODULE so that one deliverable can link against
  # another (the providers import the utility library).
  add_library(${name} SHARED ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${QB_MODULE_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE qbplatform ${A_LIBS})
  # clang leaves the sanitizer runtime to the executable, so a sanitized
  # shared object has undefined runtime symbols by design.
  if(NOT (QB_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  qb_warnings(${name})
  # A module that owns thread-local storage cannot be unloaded while other
  # threads run (their TLS blocks would dangle); per-thread state lives in
  # the platform library instead.
  if(QB_TESTS)
    add_test(NAME ${name}.OwnsNoThreadLocalStorage
             COMMAND sh -c "! readelf -lW \"$1\" | grep -q ' TLS '" sh $<TARGET_FILE:${name}>)
  endif()
endfunction()

# A desktop provider: every .cpp of the calling folder goes into one object
# library `objects` (which the provider's tests and fuzz targets link too)
# and from it into the deliverable `name`, which imports the utility library
# (the host loader brings CVWMutils in with it and the platform's loader
# attaches it first) and reads its texts from oequib_res.
function(qb_add_desktop_provider name objects)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${objects} OBJECT ${sources})
  target_include_directories(${objects} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/desktop-utils
                                               ${CMAKE_SOURCE_DIR}/resources/oequib_res)
  target_link_libraries(${objects} PUBLIC providerframework)
  set_target_properties(${objects} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  qb_warnings(${objects})
  if(QB_FUZZ)
    # The fuzz targets see the coverage of the provider's own code.
    target_compile_options(${objects} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  qb_add_deliverable(${name} SOURCES $<TARGET_OBJECTS:${objects}> LIBS providerframework CVWMutils)
  add_dependencies(${name} oequib_res)
endfunction()

# A test that the deliverable exports exactly the functions listed in
# `list` (one name a line, in ordinal order; shared objects carry no
# ordinals, so the order only documents them).
function(qb_check_exports target list)
  add_test(NAME ${target}.Exports
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${target}> -DEXPECTED=${list}
                   -P ${CMAKE_SOURCE_DIR}/cmake/CheckExports.cmake)
endfunction()

# A GoogleTest executable, registered test by test with CTest.
# LABELS: ctest labels (e.g. "tsan" marks tests that also run under
# ThreadSanitizer).
function(qb_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES;LABELS;DEPENDS" ${ARGN})
  if(NOT QB_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qbplatform GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads ${A_LIBS})
  target_compile_definitions(${name} PRIVATE QB_MODULE_DIR="${QB_MODULE_DIR}"
    QB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  qb_warnings(${name})
  include(GoogleTest)
  if(A_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${A_LABELS}" TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# A libFuzzer target (only in the fuzz build, which uses clang).
function(qb_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES;DEPENDS" ${ARGN})
  if(NOT QB_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE qbplatform ${A_LIBS})
  target_compile_definitions(${name} PRIVATE QB_MODULE_DIR="${QB_MODULE_DIR}")
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  qb_warnings(${name})
endfunction()

# A Google Benchmark executable.
function(qb_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES;DEPENDS" ${ARGN})
  if(NOT QB_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qbplatform benchmark::benchmark ${A_LIBS})
  target_compile_definitions(${name} PRIVATE QB_MODULE_DIR="${QB_MODULE_DIR}")
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  qb_warnings(${name})
endfunction()
