# A real mouse drag needs a platform with drag and drop, which the offscreen
# one lacks: the drag test runs once more on a virtual X server.
add_test(NAME ListViewWindowTest.MouseDragOfARowReportsTheDrop.xvfb
  COMMAND xvfb-run -a $<TARGET_FILE:ui_ui_controls> --gtest_filter=ListViewWindowTest.*)
set_tests_properties(ListViewWindowTest.MouseDragOfARowReportsTheDrop.xvfb PROPERTIES
  LABELS ui TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=xcb;BRENVOY_NEEDS_DRAG=1")
