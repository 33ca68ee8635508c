#pragma once
// The DSP plug-in host: module files opened with dlopen, and the runner that
// puts a module's 16-bit sample function into a channel's float chain.
//
// Threads: the control calls (load, start, attach, detach, stop, config, free)
// may come from any thread; each plug-in serialises its own under its mutex,
// which the audio thread never takes. The audio thread only runs the runner,
// through the channel's DSP chain, whose gate makes a detach wait for a
// running block and keeps later blocks away. So modifySamples never overlaps
// init or quit, and quit runs only after the module left its channel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/bass_wadsp.h"
#include "platform/audio/wadsp_module.h"

namespace platform::audio {

class Channel;

// Runs one module over the float blocks of a channel's chain. A block is
// converted to 16-bit (clipped), handed to the module in pieces of at most
// kChunkFrames frames (the block sizes modules of this family were written
// for; some keep fixed buffers), and converted back. Every buffer is made
// here, so processing allocates nothing.
//
// A module may return another frame count than it was given; the block keeps
// its length all the same. The frames it returns are queued, and each piece
// of the block is filled from that queue, with silence for what the queue
// lacks. A module that returns more than it got (up to twice as many, the room
// the interface grants) thus has the surplus played in the next pieces, as
// far as the queue holds them (the rest is dropped); a negative count counts
// as none, one above the room as the room. Frames a module claims without
// writing them are silence, never old data.
class WadspRunner {
 public:
  static constexpr std::size_t kChunkFrames = 1024;

  WadspRunner(WadspModule& module, DWORD chans, DWORD rate);
  WadspRunner(const WadspRunner&) = delete;
  WadspRunner& operator=(const WadspRunner&) = delete;

  // Processes `frames` frames in place.
  void Process(float* samples, std::size_t frames);
  // The DSP callback form; `user` is the runner.
  static void DspProc(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);

 private:
  void RunChunk(float* samples, std::size_t frames);
  void Queue(const short* samples, std::size_t frames);
  void Dequeue(float* samples, std::size_t frames);

  WadspModule& module_;
  const std::size_t chans_;
  const int rate_;
  std::vector<short> work_;   // one piece plus the module's room to grow it
  std::vector<short> queue_;  // frames the module returned and not yet played
  std::size_t queued_frames_ = 0;
};

// One loaded module file (module 0 of it). Handles are never reused: once
// freed, the plug-in refuses every call, also from a thread that found it
// just before.
class WadspPlugin {
 public:
  // Opens the file and finds module 0; null with `error` set when the file
  // cannot be opened (BASS_ERROR_FILEOPEN) or is no module file
  // (BASS_ERROR_FILEFORM).
  static std::shared_ptr<WadspPlugin> Load(const char* path, int& error);
  ~WadspPlugin();
  WadspPlugin(const WadspPlugin&) = delete;
  WadspPlugin& operator=(const WadspPlugin&) = delete;

  HDSPPLUGIN Handle() const { return handle_; }
  // The library behind the plug-in: one file opened twice has one library.
  const void* Library() const { return library_.get(); }
  // The module's description; stays valid while the process runs.
  const char* Name() const { return name_; }

  // Each returns BASS_OK or the error code of its failure.
  int Start(std::uintptr_t window);
  int Attach(DWORD channel, int priority);
  int Detach();
  int Stop();
  int Config();
  int SetSongTitle(const char* title);
  int SetFileName(const char* file);
  // Takes the module off its channel, runs its quit when started, and makes
  // the plug-in refuse every later call. The library closes with the last
  // owner of the plug-in.
  void Unload();

 private:
  struct LibraryCloser {
    void operator()(void* library) const;
  };
  using LibraryHandle = std::unique_ptr<void, LibraryCloser>;
  // The module's place in a channel's chain.
  struct Attachment {
    std::weak_ptr<Channel> channel;
    HDSP dsp = 0;
    std::unique_ptr<WadspRunner> runner;
  };

  WadspPlugin(LibraryHandle library, WadspModule& module, const char* name);
  // Both with mutex_ held.
  void DetachLocked();
  void QuitLocked();

  const HDSPPLUGIN handle_;
  const LibraryHandle library_;
  WadspModule& module_;
  const char* const name_;

  std::mutex mutex_;
  bool unloaded_ = false;
  bool started_ = false;
  Attachment attachment_;
  std::string song_title_;
  std::string file_name_;
};

}  // namespace platform::audio
