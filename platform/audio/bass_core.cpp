// Devices, process-wide settings and the channel operations of the audio
// layer. The channel objects and their locking live in internal/channel.cpp.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/audio/bass.h"
#include "platform/audio/internal/channel.h"

namespace platform::audio {
namespace {

// Only the no-sound device exists on this platform: playback devices are not
// part of the streaming program, and capture devices have calls of their own.
constexpr DWORD kDeviceCount = 1;

// One mutex guards the flags, because different threads may initialise, query and free the same
// device.
struct Devices {
  std::mutex mutex;
  bool initialised[kDeviceCount] = {};
};
// A function-local static is built on first use, and C++ makes that first use thread-safe, so code
// that runs during static initialisation can call this too.
Devices& TheDevices() {
  static Devices devices;
  return devices;
}

// Each thread has its own choice, so initialising or selecting a device on one thread leaves the
// others as they were. -1 means this thread has not chosen one; CurrentDevice turns that into
// device 0.
thread_local int t_current_device = -1;

// The mutex covers both maps. The numeric options start with defaults, while the text options have
// no entry until one is set.
struct Config {
  std::mutex mutex;
  std::map<DWORD, DWORD> values{{BASS_CONFIG_BUFFER, 500},      {BASS_CONFIG_NET_BUFFER, 5000},
                                {BASS_CONFIG_NET_PREBUF, 75},   {BASS_CONFIG_NET_READTIMEOUT, 10000},
                                {BASS_CONFIG_NET_PLAYLIST, 0},  {BASS_CONFIG_FLOATDSP, 0},
                                {BASS_CONFIG_UNICODE, 0},       {BASS_CONFIG_ASYNCFILE_BUFFER, 65536}};
  // Every text ever set stays allocated, so a pointer handed out by
  // BASS_GetConfigPtr stays valid even when another thread sets a new one.
  std::map<DWORD, std::deque<std::string>> texts;
};
Config& TheConfig() {
  static Config config;
  return config;
}

// The range test comes first so that an out-of-range number never indexes the array. The lock is
// released on return, so the answer can be out of date by the time the caller uses it.
bool DeviceInitialised(DWORD device) {
  Devices& d = TheDevices();
  std::lock_guard lock(d.mutex);
  return device < kDeviceCount && d.initialised[device];
}

// Error results with all bits set, since 0 is a valid length, position or flag word. A caller that
// must tell such a result from real data has to look at the error code.
constexpr QWORD kBadQword = ~QWORD{0};
constexpr DWORD kBadDword = 0xFFFFFFFF;

// BASS_ChannelRemoveDSP and BASS_ChannelRemoveSync: a stale channel or entry
// is a harmless error.
template <typename Entry>
BOOL RemoveChannelCallback(DWORD handle, SnapshotList<Entry> Channel::*list, DWORD entry) {
  // The member pointer picks the list (dsps or syncs), so both removal calls share this code. An
  // unknown channel and an unknown entry give the same BASS_ERROR_HANDLE.
  auto ch = FindChannel(handle);
  if (!ch || !RemoveCallback((*ch).*list, entry)) return Fail(BASS_ERROR_HANDLE, FALSE);
  return Succeed(TRUE);
}

}  // namespace

// A thread that never picked a device works on device 0, so BASS_Free can be called from a thread
// that did not call BASS_Init.
DWORD CurrentDevice() { return t_current_device < 0 ? 0 : static_cast<DWORD>(t_current_device); }

namespace internal {
// Returns a copy taken under the lock, so the caller need not care about later changes. An option
// that was never set gives an empty string, and the thread's error code is not touched here.
std::string GetConfigString(DWORD option) {
  Config& c = TheConfig();
  std::lock_guard lock(c.mutex);
  auto it = c.texts.find(option);
  return it == c.texts.end() || it->second.empty() ? std::string() : it->second.back();
}
}  // namespace internal

}  // namespace platform::audio

using namespace platform::audio;

// ---- Devices -------------------------------------------------------------------

BOOL BASS_Init(int device, DWORD /*freq*/, DWORD /*flags*/, void* /*win*/, const void* /*clsid*/) {
  if (device < 0 || static_cast<DWORD>(device) >= kDeviceCount) return Fail(BASS_ERROR_DEVICE, FALSE);
  Devices& d = TheDevices();
  std::lock_guard lock(d.mutex);
  // Set before the ALREADY test: a second BASS_Init fails, yet still makes the device current for
  // the calling thread.
  t_current_device = device;
  if (d.initialised[device]) return Fail(BASS_ERROR_ALREADY, FALSE);
  d.initialised[device] = true;
  return Succeed(TRUE);
}

BOOL BASS_SetDevice(DWORD device) {
  if (device >= kDeviceCount) return Fail(BASS_ERROR_DEVICE, FALSE);
  // Only an initialised device can be selected; on failure the thread keeps its earlier choice.
  if (!DeviceInitialised(device)) return Fail(BASS_ERROR_INIT, FALSE);
  t_current_device = static_cast<int>(device);
  return Succeed(TRUE);
}

DWORD BASS_GetDevice() { return Succeed(CurrentDevice()); }

BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
  if (!info) return Fail(BASS_ERROR_ILLPARAM, FALSE);
  if (device >= kDeviceCount) return Fail(BASS_ERROR_DEVICE, FALSE);
  // Driver text, then the interface text after its terminating zero.
  static const char kDriver[] = "\0";
  info->name = "No sound";
  info->driver = kDriver;
  info->flags = BASS_DEVICE_ENABLED | (DeviceInitialised(device) ? BASS_DEVICE_INIT : 0);
  return Succeed(TRUE);
}

BOOL BASS_Free() {
  const DWORD device = CurrentDevice();
  {
    // The flag is cleared first and the lock dropped at the end of this block, before any channel
    // is freed. The mutex is not recursive, so code reached from the channel teardown that asked
    // for device state would deadlock if it were still held.
    Devices& d = TheDevices();
    std::lock_guard lock(d.mutex);
    if (!d.initialised[device]) return Fail(BASS_ERROR_INIT, FALSE);
    d.initialised[device] = false;
  }
  // Only a channel that UnregisterChannel hands back is freed, so one that has been unregistered
  // by another thread since the list was taken is skipped.
  for (const auto& ch : ChannelsOnDevice(device))
    if (auto taken = UnregisterChannel(ch->handle)) FreeChannel(taken);
  return Succeed(TRUE);
}

// Both calls report success without touching any state, and do not ask whether the device is
// initialised.
BOOL BASS_Stop() { return Succeed(TRUE); }
BOOL BASS_Start() { return Succeed(TRUE); }

// ---- Settings, add-ons ---------------------------------------------------------

BOOL BASS_SetConfig(DWORD option, DWORD value) {
  Config& c = TheConfig();
  std::lock_guard lock(c.mutex);
  // Any option number is accepted, including one without a default; BASS_GetConfig can read it
  // back from then on.
  c.values[option] = value;
  return Succeed(TRUE);
}

DWORD BASS_GetConfig(DWORD option) {
  Config& c = TheConfig();
  std::lock_guard lock(c.mutex);
  auto it = c.values.find(option);
  // An option with neither a default nor a stored value is an error. A stored 0xFFFFFFFF looks the
  // same in the return value and differs only in the error code.
  if (it == c.values.end()) return Fail(BASS_ERROR_ILLTYPE, kBadDword);
  return Succeed(it->second);
}

BOOL BASS_SetConfigPtr(DWORD option, const void* value) {
  Config& c = TheConfig();
  std::lock_guard lock(c.mutex);
  // The text is copied, so the caller may release its buffer; null is stored as an empty text.
  // Appending to a deque never moves its existing elements, which keeps earlier c_str() pointers
  // valid. A vector could move short strings and break them. Each call adds an entry for the life
  // of the process.
  c.texts[option].emplace_back(value ? static_cast<const char*>(value) : "");
  return Succeed(TRUE);
}

const void* BASS_GetConfigPtr(DWORD option) {
  Config& c = TheConfig();
  std::lock_guard lock(c.mutex);
  auto it = c.texts.find(option);
  if (it == c.texts.end() || it->second.empty()) return Fail(BASS_ERROR_ILLTYPE, static_cast<const void*>(nullptr));
  // The newest text wins. The pointer outlives the lock because entries are never removed or
  // changed, but it goes on showing this text after a newer one is set.
  return Succeed(static_cast<const void*>(it->second.back().c_str()));
}

HPLUGIN BASS_PluginLoad(const void* /*file*/, DWORD /*flags*/) { return Fail(BASS_ERROR_FILEFORM, HPLUGIN{0}); }
BOOL BASS_PluginFree(HPLUGIN) { return Fail(BASS_ERROR_HANDLE, FALSE); }
DWORD BASS_GetVersion() { return Succeed(DWORD{0x02041100}); }
DWORD BASS_FX_GetVersion() { return Succeed(DWORD{0x02040C00}); }

// ---- Channel information and conversions ---------------------------------------

BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, FALSE);
  if (!info) return Fail(BASS_ERROR_ILLPARAM, FALSE);
  *info = BASS_CHANNELINFO{};
  info->freq = ch->freq;
  info->chans = ch->chans;
  info->flags = ch->flags.load();
  info->ctype = 0x10000;  // a plain stream
  // Bits per sample of the channel's own format: 2 bytes per sample gives 16.
  info->origres = static_cast<DWORD>(ch->BytesPerSample() * 8);
  return Succeed(TRUE);
}

DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, kBadDword);
  if (!buffer && length > 0) return Fail(BASS_ERROR_ILLPARAM, kBadDword);
  const std::size_t fb = ch->FrameBytes();
  // Only whole frames are processed: with 8-byte frames, a length of 20 gives 2 frames and leaves
  // the last 4 bytes alone.
  const std::size_t frames = length / fb;
  ReadScope scope(*ch);
  // Tested again inside the scope, because another thread may have freed the channel after
  // FindChannel returned it.
  if (ch->freed.load()) return Fail(BASS_ERROR_HANDLE, kBadDword);
  const DWORD flags = ch->flags.load();
  const std::size_t samples = frames * ch->chans;

  if (ch->kind == ChannelKind::kDummy) {
    // A dummy stream runs the caller's own block through its chain.
    float* work = static_cast<float*>(buffer);
    // The chain works on float samples. A float channel is processed in place; other formats go
    // through scratch and are converted back into the caller's buffer. Scratch belongs to the
    // channel and only grows, so repeated calls of the same size do not allocate.
    if (!(flags & BASS_SAMPLE_FLOAT)) {
      if (ch->scratch.size() < samples) ch->scratch.resize(samples);
      work = ch->scratch.data();
      ToFloat(buffer, flags, samples, work);
    }
    RunDspChain(*ch, work, frames);
    if (!(flags & BASS_SAMPLE_FLOAT)) FromFloat(work, flags, samples, buffer);
    return Succeed(length);
  }

  long n;
  if (flags & BASS_SAMPLE_FLOAT) {
    n = ReadFloat(*ch, static_cast<float*>(buffer), frames);
  } else {
    if (ch->scratch.size() < samples) ch->scratch.resize(samples);
    n = ReadFloat(*ch, ch->scratch.data(), frames);
    // A read can return fewer frames than asked for, so only the n frames delivered are converted;
    // the rest of the caller's buffer keeps its contents.
    if (n > 0) FromFloat(ch->scratch.data(), flags, static_cast<std::size_t>(n) * ch->chans, buffer);
  }
  // A negative count means nothing was read. The freed flag is read once more to tell a channel
  // freed during the read from one that has simply ended.
  if (n < 0) return Fail(ch->freed.load() ? BASS_ERROR_HANDLE : BASS_ERROR_ENDED, kBadDword);
  // Counts the bytes delivered, in the channel's format: 300 frames of 4 bytes return 1200.
  return Succeed(static_cast<DWORD>(static_cast<std::size_t>(n) * fb));
}

QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double seconds) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, kBadQword);
  // Written as a negated >= so that NaN is rejected along with negative times. The small 1e-9
  // added below offsets binary rounding: 0.29 * 100 comes out as 28.999999999999996, which would
  // otherwise floor to 28 instead of 29.
  if (!(seconds >= 0)) return Fail(BASS_ERROR_ILLPARAM, kBadQword);
  // Whole frames, rounded down, so the byte count never splits a frame.
  const auto frames = static_cast<QWORD>(std::floor(seconds * ch->freq + 1e-9));
  return Succeed(frames * ch->FrameBytes());
}

double BASS_ChannelBytes2Seconds(DWORD handle, QWORD bytes) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, -1.0);
  // Integer division drops a partial frame: at 4 bytes per frame and 44100 Hz, 176403 bytes count
  // as 44100 frames, or 1.0 second.
  const QWORD frames = bytes / ch->FrameBytes();
  return Succeed(static_cast<double>(frames) / ch->freq);
}

QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, kBadQword);
  if (mode != BASS_POS_BYTE) return Fail(BASS_ERROR_NOTAVAIL, kBadQword);
  const long long frames = ch->LengthFrames();
  // A negative frame count stands for a length the channel cannot give; it must be caught before
  // the cast to an unsigned type, which would make it huge.
  if (frames < 0) return Fail(BASS_ERROR_NOTAVAIL, kBadQword);
  return Succeed(static_cast<QWORD>(frames) * ch->FrameBytes());
}

QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, kBadQword);
  if (mode != BASS_POS_BYTE) return Fail(BASS_ERROR_NOTAVAIL, kBadQword);
  // The position is kept in frames and scaled to bytes only here.
  return Succeed(ch->position.load() * ch->FrameBytes());
}

BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, FALSE);
  if (mode != BASS_POS_BYTE) return Fail(BASS_ERROR_NOTAVAIL, FALSE);
  // Rounds down to a frame boundary: with 4-byte frames, position 1002 becomes frame 250, which
  // reads back as 1000.
  const QWORD frame = pos / ch->FrameBytes();
  ReadScope scope(*ch);
  if (ch->freed.load()) return Fail(BASS_ERROR_HANDLE, FALSE);
  if (ch->kind == ChannelKind::kMixer) {
    // A mixer can only go back to its start; any other target fails before it is disturbed.
    if (frame != 0) return Fail(BASS_ERROR_NOTAVAIL, FALSE);
    RestartMixer(*ch);
  } else if (!ch->SeekFrame(frame)) {
    return Fail(BASS_ERROR_NOTAVAIL, FALSE);
  }
  // Updated only after the restart or seek worked, so a failed call leaves the position as it was.
  // Clearing ended lets a channel that had finished count as active again.
  ch->position.store(frame);
  ch->ended.store(false);
  return Succeed(TRUE);
}

DWORD BASS_ChannelGetDevice(DWORD handle) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, kBadDword);
  return Succeed(ch->device);
}

BOOL BASS_ChannelSetDevice(DWORD handle, DWORD device) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, FALSE);
  // A channel stays on the device it was created on. Naming that same device succeeds; another one
  // fails, with the error telling an initialised device from an unusable one.
  if (device != ch->device) return Fail(DeviceInitialised(device) ? BASS_ERROR_NOTAVAIL : BASS_ERROR_DEVICE, FALSE);
  return Succeed(TRUE);
}

DWORD BASS_ChannelIsActive(DWORD handle) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, BASS_ACTIVE_STOPPED);
  // The end is tested before the stall, so a finished channel reports stopped even if it has no
  // data waiting.
  if (ch->ended.load()) return Succeed(BASS_ACTIVE_STOPPED);
  return Succeed(ch->Stalled() ? BASS_ACTIVE_STALLED : BASS_ACTIVE_PLAYING);
}

DWORD BASS_ChannelFlags(DWORD handle, DWORD flags, DWORD mask) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, kBadDword);
  // The sample format and the decode bit are fixed at creation.
  mask &= ~(BASS_SAMPLE_FLOAT | BASS_SAMPLE_8BITS | BASS_STREAM_DECODE);
  DWORD old = ch->flags.load();
  // Replaces just the masked bits: old 0101, flags 0010 and mask 0110 give 0011. A failed exchange
  // reloads old, so a change made by another thread at the same moment is kept. A mask of 0
  // changes nothing and just reads the flags.
  while (!ch->flags.compare_exchange_weak(old, (old & ~mask) | (flags & mask))) {
  }
  // Gets the reduced mask, so the fixed format and decode bits are not passed on as changes.
  ForwardFlagsToMixer(*ch, flags, mask);
  return Succeed(ch->flags.load());
}

QWORD BASS_StreamGetFilePosition(HSTREAM handle, DWORD mode) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, kBadQword);
  if (!ch->IsFile()) return Fail(BASS_ERROR_NOTFILE, kBadQword);
  const long long pos = ch->FilePosition(mode);
  if (pos < 0) return Fail(BASS_ERROR_NOTAVAIL, kBadQword);
  return Succeed(static_cast<QWORD>(pos));
}

const char* BASS_ChannelGetTags(DWORD handle, DWORD tags) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, static_cast<const char*>(nullptr));
  // One copy per calling thread: valid until this thread asks again, however
  // the stream's tags change meanwhile.
  thread_local std::string copy;
  // Overwrites the previous copy even when the new result is empty or belongs to another channel,
  // so any pointer this thread got earlier must no longer be used.
  copy = ch->Tags(tags);
  if (copy.empty()) return Fail(BASS_ERROR_NOTAVAIL, static_cast<const char*>(nullptr));
  return Succeed(copy.c_str());
}

// Playback is not built: only the no-sound device exists, so no channel ever
// plays, and play, pause and stop say so rather than pretend.
BOOL BASS_ChannelPlay(DWORD handle, BOOL /*restart*/) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, FALSE);
  // A decoding channel gets its own error, as it could not be played on any device; other channels
  // report that playback is not available.
  if (ch->flags.load() & BASS_STREAM_DECODE) return Fail(BASS_ERROR_DECODE, FALSE);
  return Fail(BASS_ERROR_NOTAVAIL, FALSE);
}

BOOL BASS_ChannelPause(DWORD handle) { return BASS_ChannelPlay(handle, FALSE); }
BOOL BASS_ChannelStop(DWORD handle) { return BASS_ChannelPlay(handle, FALSE); }

// ---- Attributes ----------------------------------------------------------------

BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) {
  // A plain set is a slide of 0 ms, so both share the same checks and error codes.
  return BASS_ChannelSlideAttribute(handle, attrib, value, 0);
}

BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, FALSE);
  if (!value) return Fail(BASS_ERROR_ILLPARAM, FALSE);
  if (attrib != BASS_ATTRIB_VOL && attrib != BASS_ATTRIB_PAN) return Fail(BASS_ERROR_ILLTYPE, FALSE);
  *value = ch->Attribute(attrib);
  return Succeed(TRUE);
}

BOOL BASS_ChannelSlideAttribute(DWORD handle, DWORD attrib, float value, DWORD time_ms) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, FALSE);
  // NaN and infinities are stopped here, before they can reach the attribute and the sample
  // arithmetic.
  if (!std::isfinite(value)) return Fail(BASS_ERROR_ILLPARAM, FALSE);
  if (!ch->SetAttribute(attrib, value, time_ms)) return Fail(BASS_ERROR_ILLTYPE, FALSE);
  return Succeed(TRUE);
}

BOOL BASS_ChannelIsSliding(DWORD handle, DWORD attrib) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, FALSE);
  return Succeed(ch->IsSliding(attrib) ? TRUE : FALSE);
}

// ---- DSP callbacks -------------------------------------------------------------

HDSP BASS_ChannelSetDSP(DWORD handle, DSPPROC* proc, void* user, int priority) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, HDSP{0});
  if (!proc) return Fail(BASS_ERROR_ILLPARAM, HDSP{0});
  auto entry = std::make_shared<DspEntry>();
  entry->handle = NewHandle();
  entry->proc = proc;
  entry->user = user;
  entry->priority = priority;
  // Copied out first, because the move on the next line leaves entry empty.
  const HDSP h = entry->handle;
  InsertIntoChain(*ch, std::move(entry));
  return Succeed(h);
}

BOOL BASS_ChannelRemoveDSP(DWORD handle, HDSP dsp) { return RemoveChannelCallback(handle, &Channel::dsps, dsp); }

// ---- Syncs ---------------------------------------------------------------------

HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user) {
  auto ch = FindChannel(handle);
  if (!ch) return Fail(BASS_ERROR_HANDLE, HSYNC{0});
  if (!proc) return Fail(BASS_ERROR_ILLPARAM, HSYNC{0});
  // Strips the two modifier bits, leaving the bare sync type to be checked against the supported
  // ones. One-time is kept as a flag of its own in the entry.
  const DWORD base = type & ~(BASS_SYNC_ONETIME | BASS_SYNC_MIXTIME);
  switch (base) {
    case BASS_SYNC_POS:
    case BASS_SYNC_END:
    case BASS_SYNC_META:
    case BASS_SYNC_FREE:
    case BASS_SYNC_OGG_CHANGE:
    case BASS_SYNC_WMA_META:
      break;
    default:
      return Fail(BASS_ERROR_ILLTYPE, HSYNC{0});
  }
  auto entry = std::make_shared<SyncEntry>();
  entry->handle = NewHandle();
  entry->type = base;
  entry->one_time = (type & BASS_SYNC_ONETIME) != 0;
  entry->param = base == BASS_SYNC_FREE ? 0 : param;  // free syncs ignore it
  entry->proc = proc;
  entry->user = user;
  const HSYNC h = entry->handle;
  // The entry is filled in completely before it joins the list, so a thread walking the syncs
  // never meets a half-built one.
  ch->syncs.Modify([&](auto& list) { list.push_back(entry); });
  return Succeed(h);
}

BOOL BASS_ChannelRemoveSync(DWORD handle, HSYNC sync) { return RemoveChannelCallback(handle, &Channel::syncs, sync); }
