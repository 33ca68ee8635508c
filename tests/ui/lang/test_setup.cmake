# The language folders the build puts beside the program, which the tests
# compare with the source tree.
get_target_property(lang_beside pelmor_lang LANG_DIR)
foreach(program ${test_programs})
  if(program MATCHES "^ui_")
    target_compile_definitions(${program} PRIVATE BRENVOY_LANG_BESIDE_PROGRAM="${lang_beside}")
    add_dependencies(${program} pelmor_lang)
  endif()
endforeach()
