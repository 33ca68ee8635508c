# The VST host's tests load libbass_vst.so the way the program does (from the
# test program's folder) and run it on plug-ins built here and on Debian's.
set(vst_fakes_dir ${CMAKE_BINARY_DIR}/tests/vst_fakes)
set(vst_fakes "")
function(vst_fake name source)
  add_library(${name} MODULE ${CMAKE_CURRENT_LIST_DIR}/fakes/${source})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${vst_fakes_dir}
    CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:platform_audio,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PRIVATE ${ARGN})
  set(vst_fakes ${vst_fakes} ${name} PARENT_SCOPE)
endfunction()
foreach(shape 2x2 1x1 1x2 2x1 0x2)
  string(REPLACE "x" ";" pins ${shape})
  list(GET pins 0 ins)
  list(GET pins 1 outs)
  vst_fake(fake_gain_${shape} fake_gain.cpp FAKE_INPUTS=${ins} FAKE_OUTPUTS=${outs})
endforeach()
vst_fake(fake_null_entry fake_broken.cpp BROKEN_NULL)
vst_fake(fake_throwing_entry fake_broken.cpp BROKEN_THROWS)
vst_fake(fake_bad_magic fake_broken.cpp BROKEN_MAGIC)
vst_fake(fake_no_entry fake_broken.cpp BROKEN_NO_ENTRY)

# A program that loads a library and says whether it could: it exports
# nothing, like a program that is no host of the VST host library.
add_executable(vst_load_probe ${CMAKE_CURRENT_LIST_DIR}/fakes/load_probe.cpp)
target_link_libraries(vst_load_probe PRIVATE ${CMAKE_DL_LIBS})

pkg_check_modules(XCB_FOR_TESTS REQUIRED IMPORTED_TARGET xcb)
foreach(program ${test_programs})
  brenvoy_beside_vst_host(${program})
  add_dependencies(${program} ${vst_fakes} vst_load_probe)
  target_link_libraries(${program} PRIVATE PkgConfig::XCB_FOR_TESTS ${CMAKE_DL_LIBS})
  target_compile_definitions(${program} PRIVATE VST_FAKES_DIR="${vst_fakes_dir}"
    VST_LOAD_PROBE="$<TARGET_FILE:vst_load_probe>")
endforeach()
