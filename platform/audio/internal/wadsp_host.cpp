#include "platform/audio/internal/wadsp_host.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/audio/bass.h"
#include "platform/audio/internal/channel.h"

namespace platform::audio {
namespace {

constexpr int kBits = 16;
// The room a module may fill, in pieces: twice what it was given.
constexpr std::size_t kRoomFactor = 2;

// Module descriptions, kept for the life of the process: GetName hands out a
// pointer that must not dangle when another thread frees the plug-in. Each
// distinct text is stored once.
const char* KeepName(const char* text) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> names;
  std::lock_guard lock(mutex);
  return names.emplace(text ? text : "").first->c_str();
}

bool CanOpen(const char* path) {
  struct stat info{};
  return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// ---- WadspRunner ---------------------------------------------------------------

WadspRunner::WadspRunner(WadspModule& module, DWORD chans, DWORD rate)
    : module_(module),
      chans_(chans),
      rate_(static_cast<int>(rate)),
      work_(kRoomFactor * kChunkFrames * chans),
      queue_(kRoomFactor * kChunkFrames * chans) {}

void WadspRunner::DspProc(HDSP, DWORD, void* buffer, DWORD length, void* user) {
  auto& runner = *static_cast<WadspRunner*>(user);
  runner.Process(static_cast<float*>(buffer), length / (sizeof(float) * runner.chans_));
}

void WadspRunner::Process(float* samples, std::size_t frames) {
  for (std::size_t done = 0; done < frames;) {
    const std::size_t piece = std::min(kChunkFrames, frames - done);
    RunChunk(samples + done * chans_, piece);
    done += piece;
  }
}

void WadspRunner::RunChunk(float* samples, std::size_t frames) {
  const std::size_t count = frames * chans_;
  FromFloat(samples, 0, count, work_.data());
  std::fill(work_.begin() + static_cast<std::ptrdiff_t>(count),
            work_.begin() + static_cast<std::ptrdiff_t>(kRoomFactor * count), short{0});
  const int returned = module_.modifySamples(&module_, work_.data(), static_cast<int>(frames), kBits,
                                             static_cast<int>(chans_), rate_);
  const std::size_t produced =
      returned <= 0 ? 0 : std::min(static_cast<std::size_t>(returned), kRoomFactor * frames);
  if (queued_frames_ == 0 && produced == frames) {
    ToFloat(work_.data(), 0, count, samples);  // the usual case: nothing to queue
    return;
  }
  Queue(work_.data(), produced);
  Dequeue(samples, frames);
}

void WadspRunner::Queue(const short* samples, std::size_t frames) {
  const std::size_t capacity = queue_.size() / chans_;
  const std::size_t kept = std::min(frames, capacity - queued_frames_);
  std::memcpy(queue_.data() + queued_frames_ * chans_, samples, kept * chans_ * sizeof(short));
  queued_frames_ += kept;
}

void WadspRunner::Dequeue(float* samples, std::size_t frames) {
  const std::size_t out = std::min(frames, queued_frames_);
  ToFloat(queue_.data(), 0, out * chans_, samples);
  std::fill(samples + out * chans_, samples + frames * chans_, 0.0f);
  queued_frames_ -= out;
  std::memmove(queue_.data(), queue_.data() + out * chans_, queued_frames_ * chans_ * sizeof(short));
}

// ---- WadspPlugin ---------------------------------------------------------------

void WadspPlugin::LibraryCloser::operator()(void* library) const {
  if (library) ::dlclose(library);
}

std::shared_ptr<WadspPlugin> WadspPlugin::Load(const char* path, int& error) {
  error = BASS_ERROR_FILEOPEN;
  if (!path || !*path || !CanOpen(path)) return nullptr;
  error = BASS_ERROR_FILEFORM;
  // Every symbol resolved now: a module that needs what is not there is
  // refused here rather than failing in the middle of the audio.
  LibraryHandle library(::dlopen(path, RTLD_NOW | RTLD_LOCAL));
  if (!library) return nullptr;
  auto get_header = reinterpret_cast<WadspGetHeaderFunction>(::dlsym(library.get(), WADSP_HEADER_FUNCTION));
  if (!get_header) return nullptr;
  const WadspHeader* header = get_header();
  // Later header versions only append fields.
  if (!header || header->version < WADSP_HEADER_VERSION || header->version > WADSP_HEADER_VERSION + 0xF ||
      !header->getModule)
    return nullptr;
  WadspModule* module = header->getModule(0);
  if (!module || !module->modifySamples) return nullptr;
  const char* name = module->description ? module->description : header->description;
  error = BASS_OK;
  return std::shared_ptr<WadspPlugin>(new WadspPlugin(std::move(library), *module, KeepName(name)));
}

WadspPlugin::WadspPlugin(LibraryHandle library, WadspModule& module, const char* name)
    : handle_(NewHandle()), library_(std::move(library)), module_(module), name_(name) {}

WadspPlugin::~WadspPlugin() { Unload(); }

int WadspPlugin::Start(std::uintptr_t window) {
  std::lock_guard lock(mutex_);
  if (unloaded_) return BASS_ERROR_HANDLE;
  if (started_) return BASS_ERROR_ALREADY;
  module_.hwndParent = reinterpret_cast<void*>(window);
  module_.hDllInstance = library_.get();
  if (module_.init && module_.init(&module_) != 0) return BASS_ERROR_UNKNOWN;
  started_ = true;
  return BASS_OK;
}

int WadspPlugin::Attach(DWORD channel, int priority) {
  std::lock_guard lock(mutex_);
  if (unloaded_) return BASS_ERROR_HANDLE;
  if (!started_) return BASS_ERROR_START;
  const std::shared_ptr<Channel> ch = FindChannel(channel);
  if (!ch) return BASS_ERROR_HANDLE;
  // A plug-in sits on one channel: setting it again moves it there.
  DetachLocked();
  auto runner = std::make_unique<WadspRunner>(module_, ch->chans, ch->freq);
  // Handles are never reused, so the DSP lands on the channel found above
  // (or on none, when it has been freed since).
  const HDSP dsp = BASS_ChannelSetDSP(channel, &WadspRunner::DspProc, runner.get(), priority);
  if (!dsp) return BASS_ErrorGetCode();
  attachment_ = {ch, dsp, std::move(runner)};
  return BASS_OK;
}

int WadspPlugin::Detach() {
  std::lock_guard lock(mutex_);
  if (unloaded_ || !attachment_.runner) return BASS_ERROR_HANDLE;
  DetachLocked();
  return BASS_OK;
}

int WadspPlugin::Stop() {
  std::lock_guard lock(mutex_);
  if (unloaded_) return BASS_ERROR_HANDLE;
  if (!started_) return BASS_ERROR_START;
  DetachLocked();
  QuitLocked();
  return BASS_OK;
}

int WadspPlugin::Config() {
  std::lock_guard lock(mutex_);
  if (unloaded_) return BASS_ERROR_HANDLE;
  if (module_.config) module_.config(&module_);
  return BASS_OK;
}

// Modules of this family ask their host window for the title and file name;
// there is no such window here, so the texts are only kept with the plug-in.
int WadspPlugin::SetSongTitle(const char* title) {
  std::lock_guard lock(mutex_);
  if (unloaded_) return BASS_ERROR_HANDLE;
  song_title_ = title ? title : "";
  return BASS_OK;
}

int WadspPlugin::SetFileName(const char* file) {
  std::lock_guard lock(mutex_);
  if (unloaded_) return BASS_ERROR_HANDLE;
  file_name_ = file ? file : "";
  return BASS_OK;
}

void WadspPlugin::Unload() {
  std::lock_guard lock(mutex_);
  if (unloaded_) return;
  DetachLocked();
  QuitLocked();
  unloaded_ = true;
}

void WadspPlugin::DetachLocked() {
  if (!attachment_.runner) return;
  // Taken out of the chain even when the channel has been freed meanwhile:
  // a read that began before the free may still be running the runner.
  // When the channel object is gone, no read of it can be running.
  if (const auto ch = attachment_.channel.lock()) RemoveCallback(ch->dsps, attachment_.dsp);
  attachment_ = {};
}

void WadspPlugin::QuitLocked() {
  if (!started_) return;
  started_ = false;
  if (module_.quit) module_.quit(&module_);
}

}  // namespace platform::audio
