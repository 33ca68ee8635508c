# Its allocation tests count through the counting operator new.
target_link_libraries(unit_core_audio_input PRIVATE allocation_counter)
