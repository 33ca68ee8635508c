// Plug-in editors inside a window of the program, on a virtual X server.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/platform/audio/vst_host/vst_host_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_env.h"

namespace brenvoy::test {
namespace {

using namespace std::chrono_literals;

// An Xvfb server on the first free display, which it picks and names itself;
// $DISPLAY points at it while it runs. It never resets (as an X server does
// when its last client leaves), so connections come and go freely.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    const auto log = MakeTempDir("xvfb") / "display";
    try {
      server_ = ChildProcess({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"}, {},
                             log.string());
    } catch (const std::exception&) {
      return;
    }
    for (auto waited = 0ms; waited < 10s && server_.Running(); waited += 50ms) {
      if (const auto number = DisplayNumber(log)) {
        setenv("DISPLAY", (":" + *number).c_str(), 1);
        if (Answers()) name_ = ":" + *number;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~VirtualDisplay() {
    unsetenv("DISPLAY");
    server_.Stop();
  }
  bool Started() const { return !name_.empty(); }

 private:
  // The display number the server wrote on its own line. The log also holds
  // its complaints about displays other servers took first.
  static std::optional<std::string> DisplayNumber(const std::filesystem::path& log) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line still being written
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
    }
    return std::nullopt;
  }

  // The server names its display before it takes connections.
  bool Answers() {
    for (auto waited = 0ms; waited < 10s && server_.Running(); waited += 50ms) {
      xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
      const bool connected = xcb_connection_has_error(connection) == 0;
      xcb_disconnect(connection);
      if (connected) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  ChildProcess server_;
  std::string name_;
};

// A top-level window of "the program" on its own connection, as the DSP
// manager's configure window would be.
class ParentWindow {
 public:
  ParentWindow() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 900, 700, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
  }
  ~ParentWindow() {
    if (window_ != 0) xcb_destroy_window(connection_, window_);
    xcb_disconnect(connection_);
  }
  std::uintptr_t Id() const { return window_; }
  // The sizes of the windows inside it.
  std::vector<std::pair<int, int>> Children() {
    std::vector<std::pair<int, int>> sizes;
    auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window_), nullptr);
    if (tree == nullptr) return sizes;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, children[i]), nullptr);
      if (geometry != nullptr) sizes.emplace_back(geometry->width, geometry->height);
      std::free(geometry);
    }
    std::free(tree);
    return sizes;
  }

  // Waits until the number of windows inside it is `count`.
  // The first editor of a run may take long (font caches).
  bool WaitForChildren(std::size_t count) {
    for (auto waited = 0ms; waited < 30s; waited += 20ms) {
      if (Children().size() == count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
};

class VstEditorTest : public VstHostTest {
 protected:
  void SetUp() override {
    display_ = std::make_unique<VirtualDisplay>();
    if (!display_->Started()) GTEST_SKIP() << "no X display could be started (Xvfb)";
    VstHostTest::SetUp();
  }
  void TearDown() override {
    if (display_->Started()) VstHostTest::TearDown();
    display_.reset();
  }

  std::unique_ptr<VirtualDisplay> display_;
};

TEST_F(VstEditorTest, EditorOpensInsideTheWindowAtItsSizeAndCloses) {
  // DISTRHO's editors draw with OpenGL, LSP's with cairo.
  for (const char* plugin : {kThreeBandEq, kLspLimiter}) {
    SCOPED_TRACE(plugin);
    ParentWindow parent;
    const DWORD h = Load(plugin);
    ASSERT_NE(h, 0u);
    BASS_VST_INFO before{};
    ASSERT_TRUE(vst_->GetInfo(h, &before));
    EXPECT_EQ(before.hasEditor, 1u);

    ASSERT_TRUE(vst_->EmbedEditor(h, parent.Id()));
    ASSERT_TRUE(parent.WaitForChildren(1));
    // Some plug-ins know their editor's size only once it is open (the
    // program then takes a size of its own).
    BASS_VST_INFO open{};
    ASSERT_TRUE(vst_->GetInfo(h, &open));
    const auto child = parent.Children().at(0);
    EXPECT_EQ(static_cast<int>(open.editorWidth), child.first);
    EXPECT_EQ(static_cast<int>(open.editorHeight), child.second);
    if (before.editorWidth != 0) {
      EXPECT_EQ(before.editorWidth, open.editorWidth);
      EXPECT_EQ(before.editorHeight, open.editorHeight);
    }
    // Audio keeps flowing through the effect while its editor runs.
    for (int i = 0; i < 20; ++i) {
      auto block = Sine(1000, 44100, 882, 2, 0.5);
      Run(block);
      ASSERT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return std::isfinite(v); }));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(vst_->EmbedEditor(h, 0));
    EXPECT_TRUE(parent.WaitForChildren(0));

    // Open again, this time into a second window; removing the effect closes it.
    ParentWindow second;
    ASSERT_TRUE(vst_->EmbedEditor(h, parent.Id()));
    ASSERT_TRUE(parent.WaitForChildren(1));
    ASSERT_TRUE(vst_->EmbedEditor(h, second.Id()));
    EXPECT_TRUE(parent.WaitForChildren(0));
    EXPECT_TRUE(second.WaitForChildren(1));
    EXPECT_TRUE(vst_->RemoveDSP(channel_, h));
    EXPECT_TRUE(second.WaitForChildren(0));
  }
}

TEST_F(VstEditorTest, WindowThatIsNotThereIsRefused) {
  const DWORD h = Load(kThreeBandEq);
  ASSERT_NE(h, 0u);
  ParentWindow parent;
  const std::uintptr_t gone = parent.Id() + 1000;  // no window has this id
  EXPECT_FALSE(vst_->EmbedEditor(h, gone));
  EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
  EXPECT_TRUE(vst_->EmbedEditor(h, parent.Id()));  // and nothing is broken
  EXPECT_TRUE(parent.WaitForChildren(1));
  EXPECT_TRUE(vst_->RemoveDSP(channel_, h));
}

}  // namespace
}  // namespace brenvoy::test
