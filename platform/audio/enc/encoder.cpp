#include "platform/audio/enc/encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/audio/cast/cast_client.h"
#include "platform/audio/enc/pcm.h"
#include "platform/audio/enc/program_lookup.h"
#include "platform/audio/error.h"
#include "platform/audio/internal/handle_table.h"
#include "platform/audio/internal/layer_threads.h"
#include "platform/audio/server/stream_server.h"
#include "platform/os/process.h"

namespace platform::audio::enc {
namespace {

using internal::SpawnLayerThread;
using platform::os::UniqueFd;
using namespace std::chrono_literals;

// How long a stopped program gets to finish its output after the end of its
// input, and then to end after SIGTERM.
constexpr auto kEndGrace = 2000ms;
constexpr auto kTerminateGrace = 1000ms;
// Output produced before a cast connection or server takes it (an Ogg
// encoder's header pages) is kept up to this size.
constexpr std::size_t kMaxPending = 1 << 20;
// Pause after a short read of the program's output (see OutputThread).
constexpr int kGatherMs = 100;

internal::HandleTable<Encoder>& Encoders() {
  static internal::HandleTable<Encoder> encoders;
  return encoders;
}

void Register(const std::shared_ptr<Encoder>& encoder) { Encoders().Insert(encoder->Handle(), encoder); }

void Signal(const UniqueFd& event) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(event.Get(), &one, sizeof one);
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Notification and callback target, read and replaced under the encoder's lock.
struct NotifyTarget {
  ENCODENOTIFYPROC* proc = nullptr;
  void* user = nullptr;
};

// Reports the free of `handle` to the target `notify` names (read under
// `mutex`), on a thread of its own rather than the stopping one.
void ReportFreeOnOwnThread(HENCODE handle, std::mutex& mutex, const NotifyTarget& notify) {
  NotifyTarget target;
  {
    std::lock_guard lock(mutex);
    target = notify;
  }
  if (target.proc == nullptr) return;
  SpawnLayerThread("EncoderNotify", [handle, target] { target.proc(handle, BASS_ENCODE_NOTIFY_FREE, target.user); });
}

class ProgramEncoder final : public Encoder {
 public:
  ProgramEncoder(HENCODE handle, DWORD channel, internal::ChannelFormat format, platform::os::Process process,
                 bool paused)
      : Encoder(handle, channel),
        format_(format),
        process_(std::move(process)),
        pid_(static_cast<DWORD>(process_.Pid())),
        cancel_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        paused_(paused) {
    stdin_ = std::move(process_.Stdin());
    stdout_ = std::move(process_.Stdout());
    stderr_ = std::move(process_.Stderr());
    SetNonBlocking(stdin_.Get());
    SetNonBlocking(stdout_.Get());
    SetNonBlocking(stderr_.Get());
  }

  void Attach(bool autofree) {
    const HENCODE handle = handle_;
    auto self = std::static_pointer_cast<ProgramEncoder>(shared_from_this());
    tap_ = internal::AddReadTap(channel_, [self](const float* s, std::size_t f) { self->Consume(s, f); });
    if (autofree) hook_ = internal::AddFreeHook(channel_, [handle] { StopEncoder(handle, true); });
  }

  void StartOutputThread() {
    {
      std::lock_guard lock(mutex_);
      output_running_ = true;
    }
    auto self = std::static_pointer_cast<ProgramEncoder>(shared_from_this());
    SpawnLayerThread("EncoderOutput", [self] { self->OutputThread(); });
  }

  void Consume(const float* samples, std::size_t frames) override {
    if (paused_.load(std::memory_order_relaxed) || stopped_.load(std::memory_order_relaxed)) return;
    const std::size_t count = frames * format_.chans;
    if (count == 0) return;
    std::lock_guard lock(feed_mutex_);
    if (!stdin_.Valid() || input_broken_) return;
    if (pcm_.size() < count) pcm_.resize(count);  // grows to the largest block once, then stays
    FloatToS16(samples, pcm_.data(), count);
    WriteInput(reinterpret_cast<const char*>(pcm_.data()), count * sizeof(std::int16_t));
  }

  void SetNotify(ENCODENOTIFYPROC* proc, void* user) override {
    DWORD missed = 0;
    {
      std::lock_guard lock(mutex_);
      notify_ = {proc, user};
      if (proc != nullptr) std::swap(missed, missed_status_);
    }
    // An end that happened before anyone listened (a program that failed at
    // once, a server lost before the notification was set) is not lost.
    // It goes to whoever listens when it is delivered: a SetNotify(NULL)
    // in between means the caller may already have freed `user`.
    if (missed != 0) {
      auto self = std::static_pointer_cast<ProgramEncoder>(shared_from_this());
      SpawnLayerThread("EncoderNotify", [self, missed] { self->DeliverLate(missed); });
    }
  }

  void SetPaused(bool paused) override { paused_ = paused; }
  bool Paused() const override { return paused_; }

  QWORD Count(DWORD kind) const override {
    if (kind == BASS_ENCODE_COUNT_OUT) return out_bytes_.load();
    if (kind == BASS_ENCODE_COUNT_CAST) {
      std::lock_guard lock(mutex_);
      return last_cast_ ? last_cast_->BytesSent() : static_cast<QWORD>(-1);
    }
    return static_cast<QWORD>(-1);
  }

  DWORD ProcessId() const override { return pid_; }

  int CastInit(const std::string& server, const std::string& pass, const std::string& content,
               const std::string& name, const std::string& url, const std::string& genre, const std::string& desc,
               const std::string& headers, DWORD bitrate, bool pub) override {
    {
      std::lock_guard lock(mutex_);
      if (cast_ || last_cast_ || server_) return BASS_ERROR_ALREADY;
    }
    cast::CastParams params{server, pass, content, name, url, genre, desc, headers, bitrate, pub,
                            format_.freq, format_.chans};
    int error = BASS_OK;
    std::shared_ptr<cast::CastClient> client = cast::ConnectCast(params, cancel_.Get(), error);
    if (!client) return error;
    std::lock_guard lock(mutex_);
    if (stopped_) return BASS_ERROR_HANDLE;  // freed while connecting
    if (cast_ || server_) return BASS_ERROR_ALREADY;
    cast_ = client;
    last_cast_ = client;
    Signal(wake_);  // hand over what the program produced meanwhile
    return BASS_OK;
  }

  int CastSetTitle(std::string_view title) override {
    std::shared_ptr<cast::CastClient> cast;
    std::shared_ptr<server::StreamServer> server;
    {
      std::lock_guard lock(mutex_);
      cast = cast_;
      server = server_;
    }
    if (server) {
      server->SetTitle(title);
      return BASS_OK;
    }
    if (!cast) return BASS_ERROR_NOTAVAIL;
    return cast->SetTitle(title, cancel_.Get());
  }

  int CastSendMeta(DWORD type, std::string_view data) override {
    std::shared_ptr<cast::CastClient> cast;
    {
      std::lock_guard lock(mutex_);
      cast = cast_;
    }
    if (!cast) return BASS_ERROR_NOTAVAIL;
    return cast->SendMeta(type, data, cancel_.Get());
  }

  int CastGetStats(DWORD type, std::string& text) override {
    std::shared_ptr<cast::CastClient> cast;
    {
      std::lock_guard lock(mutex_);
      cast = cast_;
    }
    if (!cast) return BASS_ERROR_NOTAVAIL;
    return cast->GetStats(type, text, cancel_.Get());
  }

  DWORD ServerInit(const std::string& port_text, DWORD buffer, DWORD burst, DWORD flags, ENCODESERVERPROC* proc,
                   void* user, int& error) override {
    unsigned port = 0;
    for (char c : port_text) {
      if (c == ' ') continue;
      if (c < '0' || c > '9' || port > 65535) {
        error = BASS_ERROR_ILLPARAM;
        return 0;
      }
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) {
      error = BASS_ERROR_ILLPARAM;
      return 0;
    }
    {
      std::lock_guard lock(mutex_);
      if (cast_ || server_) {
        error = BASS_ERROR_ALREADY;
        return 0;
      }
    }
    server::ServerOptions options;
    options.port = static_cast<std::uint16_t>(port);
    options.loopback_only = (flags & BASS_ENCODE_SERVER_LOCALONLY) != 0;
    options.buffer = buffer;
    options.burst = burst;
    options.icy_metadata = (flags & BASS_ENCODE_SERVER_META) != 0;
    options.handle = handle_;
    options.proc = proc;
    options.user = user;
    std::shared_ptr<server::StreamServer> server = server::StreamServer::Start(options, error);
    if (!server) return 0;
    std::lock_guard lock(mutex_);
    if (stopped_ || cast_ || server_) {
      server->Close();
      error = stopped_ ? BASS_ERROR_HANDLE : BASS_ERROR_ALREADY;
      return 0;
    }
    server_ = server;
    Signal(wake_);
    error = BASS_OK;
    return server->Port();
  }

  void Stop(bool from_free_hook) override {
    if (stopped_.exchange(true)) return;
    Signal(cancel_);  // wakes a blocked input write, a connect and the output thread
    if (tap_ != 0 && !from_free_hook) internal::RemoveReadTap(channel_, tap_);
    if (hook_ != 0 && !from_free_hook) internal::RemoveFreeHook(channel_, hook_);
    {
      std::lock_guard lock(feed_mutex_);
      stdin_.Reset();  // end of input: the program finishes and ends
    }
    std::shared_ptr<server::StreamServer> server;
    bool report_here = false;
    {
      std::lock_guard lock(mutex_);
      server = std::move(server_);
      // Only a free with the channel is reported: whoever calls Stop knows.
      stop_seen_ = from_free_hook;
      report_here = from_free_hook && !output_running_;  // else the output thread reports it as it ends
    }
    if (server) server->Close();
    if (report_here) ReportFreeAsync();
  }

 private:
  void WriteInput(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = write(stdin_.Get(), data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The program is behind: wait for room (this is the feed thread,
        // which may block here) or for a stop.
        pollfd fds[2] = {{stdin_.Get(), POLLOUT, 0}, {cancel_.Get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
          input_broken_ = true;
          return;
        }
        continue;
      }
      input_broken_ = true;  // EPIPE: the program has gone; its end is reported by the output thread
      return;
    }
  }

  void Notify(DWORD status) {
    NotifyTarget target;
    {
      std::lock_guard lock(mutex_);
      target = notify_;
      if (target.proc == nullptr && (status == BASS_ENCODE_NOTIFY_ENCODER || status == BASS_ENCODE_NOTIFY_CAST) &&
          missed_status_ == 0) {
        missed_status_ = status;
      }
    }
    if (target.proc != nullptr) target.proc(handle_, status, target.user);
  }

  void DeliverLate(DWORD status) {
    NotifyTarget target;
    {
      std::lock_guard lock(mutex_);
      target = notify_;
    }
    if (target.proc != nullptr) target.proc(handle_, status, target.user);
  }

  // Hands a piece of the program's output on, or keeps it for the sink that
  // is about to be attached.
  void Deliver(std::string_view data) {
    std::shared_ptr<cast::CastClient> cast;
    std::shared_ptr<server::StreamServer> server;
    std::string pending;
    {
      std::lock_guard lock(mutex_);
      cast = cast_;
      server = server_;
      if (!cast && !server) {
        if (!cast_ended_ && pending_.size() + data.size() <= kMaxPending) pending_.append(data);
        return;
      }
      pending.swap(pending_);
    }
    if (!pending.empty()) Deliver(cast, server, pending);
    if (!data.empty()) Deliver(cast, server, data);
  }

  void Deliver(const std::shared_ptr<cast::CastClient>& cast, const std::shared_ptr<server::StreamServer>& server,
               std::string_view data) {
    if (server) server->Publish(data);
    if (!cast) return;
    const cast::IoResult r = cast->SendStream(data, cancel_.Get(), [this] { Notify(BASS_ENCODE_NOTIFY_CAST_TIMEOUT); });
    if (r == cast::IoResult::Ok || r == cast::IoResult::Cancelled) return;
    {
      std::lock_guard lock(mutex_);
      if (cast_ != cast) return;
      cast_.reset();
      cast_ended_ = true;
    }
    Notify(BASS_ENCODE_NOTIFY_CAST);
  }

  void OutputThread() {
    std::vector<char> buffer(65536);
    bool stopping = false;
    auto stop_deadline = std::chrono::steady_clock::time_point::max();
    while (stdout_.Valid()) {
      pollfd fds[4];
      int n = 0;
      fds[n++] = {stdout_.Get(), POLLIN, 0};
      const int err_index = stderr_.Valid() ? n : -1;
      if (stderr_.Valid()) fds[n++] = {stderr_.Get(), POLLIN, 0};
      const int wake_index = n;
      fds[n++] = {wake_.Get(), POLLIN, 0};
      const int cancel_index = stopping ? -1 : n;
      if (!stopping) fds[n++] = {cancel_.Get(), POLLIN, 0};
      int timeout = -1;
      if (stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<int>(left.count());
      }
      if (poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) break;
      if (cancel_index >= 0 && fds[cancel_index].revents != 0) {
        stopping = true;
        stop_deadline = std::chrono::steady_clock::now() + kEndGrace;
      }
      if (fds[wake_index].revents != 0) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t r = read(wake_.Get(), &value, sizeof value);
        if (!stopping) Deliver({});
      }
      if (err_index >= 0 && fds[err_index].revents != 0) {
        // Standard error is drained so that a talkative program never blocks.
        const ssize_t r = read(stderr_.Get(), buffer.data(), buffer.size());
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) stderr_.Reset();
      }
      if (fds[0].revents != 0) {
        const ssize_t r = read(stdout_.Get(), buffer.data(), buffer.size());
        if (r > 0) {
          out_bytes_ += static_cast<QWORD>(r);
          if (!stopping) Deliver(std::string_view(buffer.data(), static_cast<std::size_t>(r)));
          // Encoders write a frame at a time; letting a few gather in the pipe
          // costs a little latency and saves most wake-ups and sends.
          if (!stopping && static_cast<std::size_t>(r) < buffer.size()) {
            pollfd pause[2] = {{cancel_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
            poll(pause, 2, kGatherMs);
          }
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          stdout_.Reset();
        }
      }
    }
    const bool ended_by_itself = !stopped_.load();
    stdout_.Reset();
    stderr_.Reset();
    if (ended_by_itself) Notify(BASS_ENCODE_NOTIFY_ENCODER);
    EndProcess(ended_by_itself);
    // A program that ended by itself leaves the encoder in place until it is
    // stopped; its free is reported by that stop.
    std::shared_ptr<cast::CastClient> cast;
    bool report_free = false;
    {
      std::lock_guard lock(mutex_);
      cast = std::move(cast_);
      output_running_ = false;
      report_free = stop_seen_;
    }
    cast.reset();  // closes the connection
    if (report_free) Notify(BASS_ENCODE_NOTIFY_FREE);
  }

  void EndProcess(bool ended_by_itself) {
    if (!process_.Valid()) return;
    if (!process_.WaitFor(ended_by_itself ? kEndGrace : 100ms)) {
      process_.Terminate();
      if (!process_.WaitFor(kTerminateGrace)) {
        process_.Kill();
        process_.WaitFor(kTerminateGrace);
      }
    }
  }

  // A stop after the output thread has already ended reports the free on a
  // thread of its own.
  void ReportFreeAsync() { ReportFreeOnOwnThread(handle_, mutex_, notify_); }

 private:
  const internal::ChannelFormat format_;
  platform::os::Process process_;  // the output thread's once started
  const DWORD pid_;
  UniqueFd cancel_;  // readable once stopped
  UniqueFd wake_;    // readable when a sink was attached
  UniqueFd stdin_, stdout_, stderr_;
  std::atomic<bool> paused_;
  std::atomic<bool> stopped_{false};
  std::atomic<QWORD> out_bytes_{0};
  DWORD tap_ = 0;
  DWORD hook_ = 0;

  std::mutex feed_mutex_;  // the input pipe: the feed thread, and the stop that closes it
  bool input_broken_ = false;
  std::vector<std::int16_t> pcm_;

  mutable std::mutex mutex_;  // everything below
  NotifyTarget notify_;
  std::shared_ptr<cast::CastClient> cast_;
  std::shared_ptr<cast::CastClient> last_cast_;  // for the byte count after the end
  std::shared_ptr<server::StreamServer> server_;
  std::string pending_;
  bool cast_ended_ = false;
  bool output_running_ = false;
  bool stop_seen_ = false;
  DWORD missed_status_ = 0;  // the first end reported while no notification was set
};

// The do-nothing encoder of a statistics-only output: hands the channel's
// data to its callback while not paused.
class UserEncoder final : public Encoder {
 public:
  UserEncoder(HENCODE handle, DWORD channel, DWORD chans, bool paused, ENCODEPROC* proc, void* user)
      : Encoder(handle, channel), chans_(chans), paused_(paused), proc_(proc), user_(user) {}

  void Attach(bool autofree) {
    auto self = shared_from_this();
    tap_ = internal::AddReadTap(channel_, [self](const float* s, std::size_t f) { self->Consume(s, f); });
    const HENCODE handle = handle_;
    if (autofree) hook_ = internal::AddFreeHook(channel_, [handle] { StopEncoder(handle, true); });
  }

  void Consume(const float* samples, std::size_t frames) override {
    if (paused_ || stopped_ || proc_ == nullptr) return;
    proc_(handle_, channel_, samples, static_cast<DWORD>(frames * chans_ * sizeof(float)), user_);
  }
  void SetNotify(ENCODENOTIFYPROC* proc, void* user) override {
    std::lock_guard lock(mutex_);
    notify_ = {proc, user};
  }
  void SetPaused(bool paused) override { paused_ = paused; }
  bool Paused() const override { return paused_; }
  QWORD Count(DWORD) const override { return static_cast<QWORD>(-1); }
  DWORD ProcessId() const override { return 0; }
  int CastInit(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::string&, const std::string&, DWORD, bool) override {
    return BASS_ERROR_NOTAVAIL;
  }
  int CastSetTitle(std::string_view) override { return BASS_ERROR_NOTAVAIL; }
  int CastSendMeta(DWORD, std::string_view) override { return BASS_ERROR_NOTAVAIL; }
  int CastGetStats(DWORD, std::string&) override { return BASS_ERROR_NOTAVAIL; }
  DWORD ServerInit(const std::string&, DWORD, DWORD, DWORD, ENCODESERVERPROC*, void*, int& error) override {
    error = BASS_ERROR_NOTAVAIL;
    return 0;
  }
  void Stop(bool from_free_hook) override {
    if (stopped_.exchange(true)) return;
    if (tap_ != 0 && !from_free_hook) internal::RemoveReadTap(channel_, tap_);
    if (hook_ != 0 && !from_free_hook) internal::RemoveFreeHook(channel_, hook_);
    if (!from_free_hook) return;  // only a free with the channel is reported
    ReportFreeOnOwnThread(handle_, mutex_, notify_);
  }

 private:
  const DWORD chans_;
  std::atomic<bool> paused_;
  std::atomic<bool> stopped_{false};
  ENCODEPROC* const proc_;
  void* const user_;
  DWORD tap_ = 0;
  DWORD hook_ = 0;
  std::mutex mutex_;
  NotifyTarget notify_;
};

}  // namespace

HENCODE StartProgramEncoder(DWORD channel, const internal::ChannelFormat& format, std::string_view cmdline,
                            DWORD flags, bool attach) {
  platform::os::IgnoreSigpipe();
  std::vector<std::string> argv = platform::os::SplitCommandLine(cmdline);
  if (argv.empty() || argv[0].empty()) return Fail(BASS_ERROR_ILLPARAM, HENCODE{0});
  if (format.chans == 0 || format.freq == 0) return Fail(BASS_ERROR_FORMAT, HENCODE{0});
  argv[0] = ResolveEncoderProgram(argv[0], ProgramFolder());
  platform::os::ProcessOptions options;
  options.argv = std::move(argv);
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::os::StdioMode::Pipe;
  std::error_code ec;
  platform::os::Process process = platform::os::Process::Start(options, ec);
  if (!process.Valid()) return Fail(BASS_ERROR_FILEOPEN, HENCODE{0});
  const HENCODE handle = NewHandle();
  auto encoder = std::make_shared<ProgramEncoder>(handle, channel, format, std::move(process),
                                                  (flags & BASS_ENCODE_PAUSE) != 0);
  Register(encoder);
  if (attach) encoder->Attach((flags & BASS_ENCODE_AUTOFREE) != 0);
  encoder->StartOutputThread();
  return Succeed(handle);
}

HENCODE StartUserEncoder(DWORD channel, DWORD flags, ENCODEPROC* proc, void* user) {
  internal::ChannelFormat format;
  if (!internal::GetChannelFormat(channel, format)) return Fail(BASS_ERROR_HANDLE, HENCODE{0});
  const HENCODE handle = NewHandle();
  auto encoder = std::make_shared<UserEncoder>(handle, channel, format.chans, (flags & BASS_ENCODE_PAUSE) != 0,
                                               proc, user);
  Register(encoder);
  encoder->Attach((flags & BASS_ENCODE_AUTOFREE) != 0);
  return Succeed(handle);
}

std::shared_ptr<Encoder> FindEncoder(HENCODE handle) { return Encoders().Find(handle); }

bool StopEncoder(HENCODE handle, bool from_free_hook) {
  const std::shared_ptr<Encoder> encoder = Encoders().Take(handle);
  if (!encoder) return false;
  encoder->Stop(from_free_hook);
  return true;
}

bool WaitForEncoderThreads(std::chrono::milliseconds timeout) { return internal::WaitForLayerThreads(timeout); }

}  // namespace platform::audio::enc
