#pragma once
// What the title reader's tests share: the program's settings and output lock
// for the reader to copy from, files in a private folder, one read done on
// the main thread, and a guard that turns a hang into a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/model/BaseType.h"
#include "core/model/jiv_settings.h"
#include "core/title/jiv_metadata.h"
#include "platform/os/main_thread.h"
#include "tests/support/temp_env.h"

namespace brenvoy::test {

// Ends the test program when a test has not finished within `limit`, so a
// deadlock fails instead of hanging the run.
class HangGuard {
 public:
  explicit HangGuard(std::chrono::milliseconds limit)
      : watcher_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "HangGuard: still running after %lld ms\n", static_cast<long long>(limit.count()));
            std::_Exit(99);
          }
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    watcher_.join();
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread watcher_;  // last
};

// Stops the program's reader and clears the relayed-stream hook when it goes:
// declared after what a test's hook or callbacks use, it ends the thread
// before those go, also when an assertion leaves the test early.
class ReaderStopper {
 public:
  ReaderStopper() = default;
  ~ReaderStopper() {
    StopMetadataReader();
    SetNetworkSourceTitleHook({});
  }
  ReaderStopper(const ReaderStopper&) = delete;
  ReaderStopper& operator=(const ReaderStopper&) = delete;
};

class TitleReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    PelmorIni = std::make_unique<TPelmorIni>();
    folder_ = MakeTempDir("title");
  }
  void TearDown() override {
    StopMetadataReader();
    SetNetworkSourceTitleHook({});
    PelmorIni.reset();
  }

  TPelmorIni& ini() { return *PelmorIni; }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // One read of the current settings, done on this (the main) thread the way
  // the reader does it.
  static std::string ReadOnce() {
    TMetadataReaderThrd reader;
    reader.CopySettings();
    reader.DoReadTitle();
    return reader.Title();
  }

  // Keeps serving main-thread calls until `done` or `timeout`.
  static bool ServeUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return platform::os::WaitServingMainThread(done, timeout);
  }

  static double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  TBaseTypeModule base_;  // the output lock CopySettings takes
  std::filesystem::path folder_;
};

}  // namespace brenvoy::test
