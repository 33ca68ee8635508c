# The program that crashes for these tests.
add_executable(crash_helper ${CMAKE_CURRENT_LIST_DIR}/crash_helper/crash_helper.cpp)
target_link_libraries(crash_helper PRIVATE platform_crash)
foreach(program ${test_programs})
  add_dependencies(${program} crash_helper)
  target_compile_definitions(${program} PRIVATE CRASH_HELPER_PATH="$<TARGET_FILE:crash_helper>")
endforeach()
