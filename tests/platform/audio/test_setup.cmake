# Its allocation tests count through the counting operator new.
target_link_libraries(unit_platform_audio PRIVATE allocation_counter)
