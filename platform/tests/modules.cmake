# Modules the core tests load through the platform loader.
qb_add_deliverable(QbCoreTestModule SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/modules/core_test_module.cpp)
if(TARGET platform_tests)
  add_dependencies(platform_tests QbCoreTestModule)
endif()
