# The window tests write their screenshots below the build tree (never into
# the sources) and start the program itself.
foreach(program ${test_programs})
  target_compile_definitions(${program} PRIVATE
    BRENVOY_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test_output/ui_main"
    BRENVOY_PELMOR_PATH="$<TARGET_FILE:pelmor>")
  add_dependencies(${program} pelmor)
endforeach()
