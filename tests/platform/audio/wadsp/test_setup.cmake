# Its allocation tests count through the counting operator new.
target_link_libraries(unit_platform_audio_wadsp PRIVATE allocation_counter)
