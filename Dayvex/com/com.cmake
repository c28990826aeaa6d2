# The COM surface's build pieces, included by Dayvex/CMakeLists.txt once the
# Dayvex target exists: the registry scripts and the type library description
# embedded as resources, and the demo program.
set(_dvx_dir ${CMAKE_CURRENT_LIST_DIR})
set(_dvx_embedded ${_dvx_dir}/DayvexAppId.rgs ${_dvx_dir}/DayvexManager.rgs ${_dvx_dir}/DayvexLib.tld)
set(_dvx_embedded_cpp ${CMAKE_CURRENT_BINARY_DIR}/DayvexEmbedded.cpp)
string(REPLACE ";" "|" _dvx_embedded_arg "${_dvx_embedded}")
add_custom_command(OUTPUT ${_dvx_embedded_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_dvx_embedded_cpp} "-DFILES=${_dvx_embedded_arg}" -P ${_dvx_dir}/embed.cmake
  DEPENDS ${_dvx_embedded} ${_dvx_dir}/embed.cmake
  COMMENT "Embedding the Dayvex registry scripts and type library" VERBATIM)
if(TARGET Dayvex)
  target_sources(Dayvex PRIVATE ${_dvx_embedded_cpp})
  # The shared owning handle holder.
  target_link_libraries(Dayvex PRIVATE qbcommon)
  # dayvexdemo: creates a calendar through the automation interfaces, edits
  # it, commits it and prints the file (the calendar step of the demo).
  add_executable(dayvexdemo ${_dvx_dir}/demo/dayvexdemo.cpp)
  target_link_libraries(dayvexdemo PRIVATE qbplatform qbharness)
  target_include_directories(dayvexdemo PRIVATE ${_dvx_dir})
  target_compile_definitions(dayvexdemo PRIVATE QB_MODULE_DIR="${QB_MODULE_DIR}")
  add_dependencies(dayvexdemo Dayvex)
  qb_warnings(dayvexdemo)
endif()
