#pragma once
// What the other parts of the audio layer (encoders, file and URL sources)
// need from the channel core, without reaching into its tables.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/bass_defs.h"

namespace platform::audio::internal {

struct ChannelFormat {
  DWORD freq = 0;
  DWORD chans = 0;
  DWORD flags = 0;  // creation flags
};

// The format of a live channel; false (and nothing set) for a stale handle.
bool GetChannelFormat(DWORD channel, ChannelFormat& format);

// Called at the end of every read of the channel (BASS_ChannelGetData, or a
// mixer pulling the channel as its source), on the reading thread, with the
// float samples the reader gets (after the channel's DSP chain). `frames` whole frames of `format.chans` interleaved samples.
using ReadTap = std::function<void(const float* samples, std::size_t frames)>;

// Adds a tap; 0 when the channel is stale. Taps run in the order added.
DWORD AddReadTap(DWORD channel, ReadTap tap);
// Removes a tap. When it returns the tap is not running and never runs again,
// unless called from inside that tap (then it simply never runs again).
// False at once for a channel already freed: a read still running then ends
// its tap call, and no later read happens.
bool RemoveReadTap(DWORD channel, DWORD tap);

// Called once when the channel is freed (by BASS_StreamFree, by its mixer or by
// BASS_Free), after the channel left every table and no read of it is
// running: on the freeing thread, or, when a read of the channel was running
// on another thread at the free, on that thread as its read ends (a free never
// waits for a read). Used to free encoders started with 0x40000.
using FreeHook = std::function<void()>;
DWORD AddFreeHook(DWORD channel, FreeHook hook);
bool RemoveFreeHook(DWORD channel, DWORD hook);

// Puts an element (an effect, a plug-in) into the channel's one processing
// chain, beside its DSP callbacks: ordered by priority, higher first, equal
// priorities in the order set. `proc` gets the float block in place on the
// reading thread; `owner` keeps what `user` points to alive while the chain
// may still call it. Returns the element's handle, 0 for a stale channel.
DWORD AddChainElement(DWORD channel, DSPPROC* proc, void* user, int priority, std::shared_ptr<void> owner);
// Takes an element out of the chain. When it returns the element is not
// running and never runs again (from inside the element itself: it simply
// never runs again). False for a stale channel or element.
bool RemoveChainElement(DWORD channel, DWORD element);

// A source of decoded float audio (a file decoder, a URL stream) that the core
// wraps into a decoding channel. Read and SeekFrame are called on a reading
// thread, one call at a time. The source is destroyed once the channel is
// freed and no read of it runs any more.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual DWORD Frequency() const = 0;
  virtual DWORD Channels() const = 0;
  // Fills up to `frames` frames; returns frames written, 0 when nothing is
  // available now, -1 when the source has ended or failed.
  virtual long Read(float* samples, std::size_t frames) = 0;
  // Length in frames, or -1 when unknown.
  virtual long long LengthFrames() const { return -1; }
  // Seeks to a frame; false when the source cannot seek.
  virtual bool SeekFrame(long long) { return false; }
  // BASS_StreamGetFilePosition: a position of the file or download behind
  // the source, or -1 when the mode does not apply. Called on any thread,
  // also while Read runs on the reading thread.
  virtual long long FilePosition(DWORD /*mode*/) { return -1; }
  // BASS_ChannelGetTags: the tag text of `type`, empty when absent. Called on
  // any thread; the core keeps a copy for the caller.
  virtual std::string Tags(DWORD /*type*/) { return {}; }
  // Whether the source stands for a file or download (BASS_ERROR_NOTFILE
  // otherwise).
  virtual bool IsFile() const { return false; }
};

// Wraps a source into a new decoding channel (float, or 16-bit when `flags`
// lacks 0x100; the channel converts). Returns the channel handle or 0 + code.
HSTREAM CreateSourceChannel(std::unique_ptr<SampleSource> source, DWORD flags);

// Runs the channel's syncs of `type` (BASS_SYNC_META, BASS_SYNC_OGG_CHANGE,
// ...) on the calling thread, e.g. when a URL stream received new metadata.
// False for a stale handle.
bool FireChannelSyncs(DWORD channel, DWORD type, DWORD data);

// The text last set with BASS_SetConfigPtr for `option` (empty when none),
// copied so that a concurrent write cannot pull it away.
std::string GetConfigString(DWORD option);

}  // namespace platform::audio::internal
