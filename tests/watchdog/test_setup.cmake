# The program the guard watches in these tests, and the guard itself.
add_executable(watchdog_probe_double ${CMAKE_CURRENT_LIST_DIR}/probe_double/probe_double.cpp)
target_link_libraries(watchdog_probe_double PRIVATE platform_os)
foreach(program ${test_programs})
  add_dependencies(${program} watchdog_probe_double brenvoy_guard)
  target_compile_definitions(${program} PRIVATE
    PROBE_DOUBLE_PATH="$<TARGET_FILE:watchdog_probe_double>"
    GUARD_PATH="$<TARGET_FILE:brenvoy_guard>")
endforeach()
