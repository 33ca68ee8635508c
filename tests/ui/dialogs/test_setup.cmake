# The DSP windows drive real VST effects: their test programs host the VST
# library like the program does (beside them, the audio layer's calls
# exported to it). Screenshots of the windows go below the build tree.
foreach(program ${test_programs})
  brenvoy_beside_vst_host(${program})
  target_compile_definitions(${program} PRIVATE
    BRENVOY_DIALOGS_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test_output/ui_dialogs")
endforeach()
