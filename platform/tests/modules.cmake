# Modules the core tests load through the platform loader.
if(NOT QB_TESTS)
  return()
endif()
qb_add_deliverable(QbCoreTestModule SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/modules/core_test_module.cpp)
# A module linked against another one at build time.
add_library(QbCoreTestDep SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/modules/core_test_dep.cpp)
set_target_properties(QbCoreTestDep PROPERTIES PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${QB_MODULE_DIR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(QbCoreTestDep PRIVATE qbplatform)
qb_warnings(QbCoreTestDep)
qb_add_deliverable(QbCoreTestUser SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/modules/core_test_user.cpp
  LIBS QbCoreTestDep)
if(TARGET platform_tests)
  add_dependencies(platform_tests QbCoreTestModule QbCoreTestUser)
endif()
if(TARGET platform_tsan_tests)
  add_dependencies(platform_tsan_tests QbCoreTestModule)
endif()
