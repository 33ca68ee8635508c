// An empty translation unit for a library whose sources have not been written yet.
