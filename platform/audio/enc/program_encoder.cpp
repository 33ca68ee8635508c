#include "platform/audio/enc/program_encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/audio/cast/text.h"
#include "platform/audio/enc/pcm.h"
#include "platform/audio/enc/program_lookup.h"
#include "platform/audio/error.h"
#include "platform/audio/internal/layer_threads.h"
#include "platform/os/port_number.h"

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

void Signal(const UniqueFd& event) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(event.Get(), &one, sizeof one);
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

HENCODE ProgramEncoder::Start(DWORD channel, const internal::ChannelFormat& format, std::string_view cmdline,
                              DWORD flags) {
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
  RegisterEncoder(encoder);
  encoder->Attach((flags & BASS_ENCODE_AUTOFREE) != 0);
  encoder->StartOutputThread();
  return Succeed(handle);
}

ProgramEncoder::ProgramEncoder(HENCODE handle, DWORD channel, internal::ChannelFormat format,
                               platform::os::Process process, bool paused)
    : Encoder(handle, channel, paused),
      format_(format),
      process_(std::move(process)),
      pid_(static_cast<DWORD>(process_.Pid())),
      cancel_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  stdin_ = std::move(process_.Stdin());
  stdout_ = std::move(process_.Stdout());
  stderr_ = std::move(process_.Stderr());
  SetNonBlocking(stdin_.Get());
  SetNonBlocking(stdout_.Get());
  SetNonBlocking(stderr_.Get());
}

void ProgramEncoder::StartOutputThread() {
  {
    std::lock_guard lock(mutex_);
    output_running_ = true;
  }
  auto self = std::static_pointer_cast<ProgramEncoder>(shared_from_this());
  SpawnLayerThread("EncoderOutput", [self] { self->OutputThread(); });
}

void ProgramEncoder::Consume(const float* samples, std::size_t frames) {
  if (!Feeding()) return;
  const std::size_t count = frames * format_.chans;
  if (count == 0) return;
  std::lock_guard lock(feed_mutex_);
  if (!stdin_.Valid() || input_broken_) return;
  if (pcm_.size() < count) pcm_.resize(count);  // grows to the largest block once, then stays
  FloatToS16(samples, pcm_.data(), count);
  WriteInput(reinterpret_cast<const char*>(pcm_.data()), count * sizeof(std::int16_t));
  fed_frames_->fetch_add(frames, std::memory_order_relaxed);
}

void ProgramEncoder::SetNotify(ENCODENOTIFYPROC* proc, void* user) {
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

QWORD ProgramEncoder::Count(DWORD kind) const {
  constexpr QWORD kNone = static_cast<QWORD>(-1);
  if (kind == BASS_ENCODE_COUNT_OUT) return out_bytes_.load();
  if (kind != BASS_ENCODE_COUNT_CAST) return kNone;
  std::lock_guard lock(mutex_);
  if (const auto* cast = std::get_if<CastPtr>(&destination_)) return (*cast)->BytesSent();
  if (const auto* ended = std::get_if<CastEnded>(&destination_)) return ended->bytes_sent;
  return kNone;
}

int ProgramEncoder::AttachDestination(Destination destination) {
  std::lock_guard lock(mutex_);
  if (Stopped()) return BASS_ERROR_HANDLE;  // stopped while connecting or opening
  if (!std::holds_alternative<std::monostate>(destination_)) return BASS_ERROR_ALREADY;
  destination_ = std::move(destination);
  Signal(wake_);  // hand over what the program produced meanwhile
  return BASS_OK;
}

int ProgramEncoder::CastInit(cast::CastParams params) {
  {
    std::lock_guard lock(mutex_);
    if (!std::holds_alternative<std::monostate>(destination_)) return BASS_ERROR_ALREADY;
  }
  params.sample_rate = format_.freq;
  params.channels = format_.chans;
  int error = BASS_OK;
  CastPtr client = cast::ConnectCast(params, cancel_.Get(), error);
  if (!client) return error;
  return AttachDestination(std::move(client));
}

ProgramEncoder::CastPtr ProgramEncoder::CurrentCast() {
  std::lock_guard lock(mutex_);
  const auto* cast = std::get_if<CastPtr>(&destination_);
  return cast ? *cast : nullptr;
}

int ProgramEncoder::CastSetTitle(std::string_view raw_title) {
  const std::string title = cast::CleanTitle(raw_title);
  ServerPtr server;
  {
    std::lock_guard lock(mutex_);
    if (const auto* s = std::get_if<ServerPtr>(&destination_)) server = *s;
  }
  if (server) {
    server->SetTitle(title);
    return BASS_OK;
  }
  const CastPtr cast = CurrentCast();
  if (!cast) return BASS_ERROR_NOTAVAIL;
  return cast->SetTitle(title, cancel_.Get());
}

int ProgramEncoder::CastSendMeta(DWORD type, std::string_view data) {
  const CastPtr cast = CurrentCast();
  if (!cast) return BASS_ERROR_NOTAVAIL;
  return cast->SendMeta(type, data, cancel_.Get());
}

int ProgramEncoder::CastGetStats(DWORD type, std::string& text) {
  const CastPtr cast = CurrentCast();
  if (!cast) return BASS_ERROR_NOTAVAIL;
  return cast->GetStats(type, text, cancel_.Get());
}

DWORD ProgramEncoder::ServerInit(std::string_view port_text, DWORD buffer, DWORD burst, DWORD flags,
                                 ENCODESERVERPROC* proc, void* user, int& error) {
  const auto port = platform::os::ParseListenPort(port_text);
  if (!port) {
    error = BASS_ERROR_ILLPARAM;
    return 0;
  }
  {
    std::lock_guard lock(mutex_);
    if (!std::holds_alternative<std::monostate>(destination_)) {
      error = BASS_ERROR_ALREADY;
      return 0;
    }
  }
  server::ServerOptions options;
  options.port = *port;
  options.loopback_only = (flags & BASS_ENCODE_SERVER_LOCALONLY) != 0;
  options.buffer = buffer;
  options.burst = burst;
  if ((flags & BASS_ENCODE_SERVER_BURST_MS) != 0) {
    options.burst = buffer;
    options.burst_time = std::chrono::milliseconds(burst);
    // The server may outlive the encoder a little: it shares the count.
    options.audio_fed = [fed = fed_frames_, rate = format_.freq] {
      return std::chrono::milliseconds(fed->load(std::memory_order_relaxed) * 1000 / rate);
    };
  }
  options.icy_metadata = (flags & BASS_ENCODE_SERVER_META) != 0;
  options.handle = handle_;
  options.proc = proc;
  options.user = user;
  ServerPtr server = server::StreamServer::Start(options, error);
  if (!server) return 0;
  error = AttachDestination(server);
  if (error != BASS_OK) {
    server->Close();
    return 0;
  }
  return server->Port();
}

void ProgramEncoder::Stop(bool from_free_hook) {
  if (!MarkStopped()) return;
  Signal(cancel_);  // wakes a blocked input write, a connect and the output thread
  Detach(from_free_hook);
  {
    std::lock_guard lock(feed_mutex_);
    stdin_.Reset();  // end of input: the program finishes and ends
  }
  ServerPtr server;
  NotifyTarget report_here;
  {
    std::lock_guard lock(mutex_);
    if (auto* s = std::get_if<ServerPtr>(&destination_)) {
      server = std::move(*s);
      destination_ = std::monostate{};
    }
    // Only a free with the channel is reported: whoever calls Stop knows.
    // The output thread reports it as it ends, unless it has ended already.
    stop_seen_ = from_free_hook;
    if (from_free_hook && !output_running_) report_here = notify_;
  }
  if (server) server->Close();
  ReportFreeOnOwnThread(handle_, report_here);
}

void ProgramEncoder::WriteInput(const char* data, std::size_t size) {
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

void ProgramEncoder::Notify(DWORD status) {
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

void ProgramEncoder::DeliverLate(DWORD status) {
  NotifyTarget target;
  {
    std::lock_guard lock(mutex_);
    target = notify_;
  }
  if (target.proc != nullptr) target.proc(handle_, status, target.user);
}

// Hands a piece of the program's output on, or keeps it for the destination
// that is about to be attached.
void ProgramEncoder::Deliver(std::string_view data) {
  Destination destination;
  std::string pending;
  {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<std::monostate>(destination_)) {
      if (pending_.size() + data.size() <= kMaxPending) pending_.append(data);
      return;
    }
    destination = destination_;
    pending.swap(pending_);
  }
  if (!pending.empty()) DeliverTo(destination, pending);
  if (!data.empty()) DeliverTo(destination, data);
}

void ProgramEncoder::DeliverTo(const Destination& destination, std::string_view data) {
  if (const auto* server = std::get_if<ServerPtr>(&destination)) {
    (*server)->Publish(data);
    return;
  }
  const auto* held = std::get_if<CastPtr>(&destination);
  if (held == nullptr) return;  // the connection ended: the output goes nowhere
  const CastPtr& cast = *held;
  const cast::IoResult r = cast->SendStream(data, cancel_.Get(), [this] { Notify(BASS_ENCODE_NOTIFY_CAST_TIMEOUT); });
  if (r == cast::IoResult::Ok || r == cast::IoResult::Cancelled) return;
  {
    std::lock_guard lock(mutex_);
    const auto* current = std::get_if<CastPtr>(&destination_);
    if (current == nullptr || *current != cast) return;
    destination_ = CastEnded{cast->BytesSent()};
  }
  Notify(BASS_ENCODE_NOTIFY_CAST);
}

void ProgramEncoder::OutputThread() {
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
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(stop_deadline - std::chrono::steady_clock::now());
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
  const bool ended_by_itself = !Stopped();
  stdout_.Reset();
  stderr_.Reset();
  if (ended_by_itself) Notify(BASS_ENCODE_NOTIFY_ENCODER);
  EndProcess(ended_by_itself);
  // A program that ended by itself leaves the encoder in place until it is
  // stopped; its free is reported by that stop. The cast connection closes
  // now; only its byte count stays.
  CastPtr cast;
  bool report_free = false;
  {
    std::lock_guard lock(mutex_);
    if (auto* held = std::get_if<CastPtr>(&destination_)) {
      cast = std::move(*held);
      destination_ = CastEnded{cast->BytesSent()};
    }
    output_running_ = false;
    report_free = stop_seen_;
  }
  cast.reset();  // closes the connection, unless a title update still holds it
  if (report_free) Notify(BASS_ENCODE_NOTIFY_FREE);
}

void ProgramEncoder::EndProcess(bool ended_by_itself) {
  if (!process_.Valid()) return;
  if (!process_.WaitFor(ended_by_itself ? kEndGrace : 100ms)) {
    process_.Terminate();
    if (!process_.WaitFor(kTerminateGrace)) {
      process_.Kill();
      process_.WaitFor(kTerminateGrace);
    }
  }
}

}  // namespace platform::audio::enc
