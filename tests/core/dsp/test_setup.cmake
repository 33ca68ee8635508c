# The DSP chain's tests run VST effects through the real VST host library too:
# their programs host it like the program does (the library beside them, the
# audio layer's calls exported to it), and a plug-in built for the VST host's
# tests gives output that is no number.
set(chain_vst_fakes_dir ${CMAKE_BINARY_DIR}/tests/vst_fakes)
foreach(program ${test_programs})
  brenvoy_beside_vst_host(${program})
  # The plug-in's target is made by a test folder read later; dependencies
  # are settled when the build is generated.
  add_dependencies(${program} fake_gain_2x2 fake_gain_0x2 fake_throwing_entry)
  target_compile_definitions(${program} PRIVATE VST_FAKES_DIR="${chain_vst_fakes_dir}")
endforeach()
