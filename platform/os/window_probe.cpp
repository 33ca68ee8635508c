#include "platform/os/window_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/os/folders.h"

namespace platform::os {
namespace {

constexpr int kNoForcedAnswer = INT_MIN;
std::atomic<int> g_forcedAnswer{kNoForcedAnswer};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

constexpr char kRequest[] = "probe\n";
// Room for an int in decimal, its sign and the newline.
constexpr std::size_t kAnswerCapacity = 16;

// A folder that only this user can reach: ours, a folder, no access for others.
bool IsPrivateFolder(const std::string& folder) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) return false;
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

// The runtime folder must be the user's own: a folder in a shared place that
// someone else made could have its contents swapped under us.
bool IsOwnFolder(const std::string& folder) {
  struct stat info {};
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid();
}

// "value\n" into `out` without allocating; returns its length.
std::size_t FormatAnswer(int value, char (&out)[kAnswerCapacity]) {
  char digits[kAnswerCapacity];
  std::size_t count = 0;
  // Through a wider type, so that INT_MIN turns positive without overflow.
  long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::size_t length = 0;
  if (value < 0) out[length++] = '-';
  while (count > 0) out[length++] = digits[--count];
  out[length++] = '\n';
  return length;
}

// The answer of a probe: a decimal int and a newline, nothing else.
bool ParseAnswer(const std::string& text, int& value) {
  if (text.size() < 2 || text.back() != '\n') return false;
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) ++i;
  if (i + 1 >= text.size()) return false;
  long long magnitude = 0;
  for (; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
  }
  const long long signedValue = negative ? -magnitude : magnitude;
  if (signedValue > INT_MAX || signedValue < INT_MIN) return false;
  value = static_cast<int>(signedValue);
  return true;
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  return true;
}

bool PeerIsSameUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
}

std::chrono::milliseconds LeftUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

std::string ProbeSocketFolder() {
  const std::string runtime = RuntimeFolder();
  if (!IsOwnFolder(runtime)) return {};
  const std::string folder = runtime + "brenvoy";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (!IsPrivateFolder(folder)) return {};
  return folder + "/";
}

std::string ProbeSocketPath(pid_t pid, std::string_view windowClass) {
  const std::string folder = ProbeSocketFolder();
  if (folder.empty()) return {};
  return folder + std::to_string(pid) + "." + std::string(windowClass);
}

WindowProbeServer::WindowProbeServer(std::string windowClass, std::function<int()> answer)
    : answer_(std::move(answer)) {
  const std::string path = ProbeSocketPath(getpid(), windowClass);
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    std::fprintf(stderr, "The window %s cannot be probed: no private runtime folder\n", windowClass.c_str());
    return;
  }
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.Valid()) return;
  // A file under our own id can only be left by an earlier process that had it.
  unlink(path.c_str());
  if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.Get(), SOMAXCONN) != 0) {
    std::fprintf(stderr, "The window %s cannot be probed: %s\n", windowClass.c_str(), std::strerror(errno));
    unlink(path.c_str());
    return;
  }
  path_ = path;
  listener_ = std::move(listener);
  notifier_ = std::make_unique<QSocketNotifier>(listener_.Get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { AnswerPendingProbes(); });
}

WindowProbeServer::~WindowProbeServer() {
  notifier_.reset();
  if (!path_.empty()) unlink(path_.c_str());
}

void WindowProbeServer::AnswerPendingProbes() {
  for (;;) {
    UniqueFd connection(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.Valid()) {
      if (errno == EINTR) continue;
      return;  // no more waiting (EAGAIN) or a prober that left first
    }
    if (!PeerIsSameUser(connection.Get())) continue;
    // The request carries nothing beyond its arrival; read what came so that
    // closing does not reset the connection under the answer.
    char request[sizeof kRequest];
    [[maybe_unused]] const ssize_t ignored = recv(connection.Get(), request, sizeof request, MSG_DONTWAIT);
    const int forced = g_forcedAnswer.load();
    const int value = forced != kNoForcedAnswer ? forced : answer_();
    char text[kAnswerCapacity];
    const std::size_t length = FormatAnswer(value, text);
    // A prober that gave up meanwhile has closed its end: nothing to do then.
    [[maybe_unused]] const ssize_t sent = send(connection.Get(), text, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

void ForceProbeAnswers(int answer) { g_forcedAnswer.store(answer); }

void AnswerProbesForever(int listeningFd, int answer) {
  char text[kAnswerCapacity];
  const std::size_t length = FormatAnswer(answer, text);
  for (;;) {
    pollfd waiting{listeningFd, POLLIN, 0};
    if (poll(&waiting, 1, -1) < 0 && errno != EINTR) {
      // No descriptor to serve: stay parked all the same.
      for (;;) pause();
    }
    const int connection = accept(listeningFd, nullptr, nullptr);
    if (connection < 0) continue;
    char request[sizeof kRequest];
    recv(connection, request, sizeof request, MSG_DONTWAIT);
    send(connection, text, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(connection);
  }
}

ProbeResult ProbeWindow(pid_t pid, std::string_view windowClass, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un address;
  if (!FillAddress(ProbeSocketPath(pid, windowClass), address)) return {ProbeStatus::Gone, 0};

  UniqueFd connection;
  for (;;) {
    connection.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection.Valid()) return {ProbeStatus::Gone, 0};
    if (connect(connection.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    // A full queue of connections is a window that stopped taking them: keep
    // trying until the time-out, as a hung window would be waited for.
    if (errno != EAGAIN && errno != EINTR) return {ProbeStatus::Gone, 0};
    if (LeftUntil(deadline).count() <= 0) return {ProbeStatus::TimedOut, 0};
    std::this_thread::sleep_for(std::min(LeftUntil(deadline), std::chrono::milliseconds(20)));
  }

  [[maybe_unused]] const ssize_t sent = send(connection.Get(), kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
  std::string answer;
  for (;;) {
    const auto left = LeftUntil(deadline);
    if (left.count() <= 0) return {ProbeStatus::TimedOut, 0};
    pollfd readable{connection.Get(), POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return {ProbeStatus::Gone, 0};
    if (ready <= 0) continue;
    char chunk[kAnswerCapacity];
    const ssize_t got = recv(connection.Get(), chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;  // closed (or reset) by the other side
    answer.append(chunk, static_cast<std::size_t>(got));
    if (answer.find('\n') != std::string::npos || answer.size() > kAnswerCapacity) break;
  }
  int value = 0;
  if (!ParseAnswer(answer, value)) return {ProbeStatus::Gone, 0};
  return {ProbeStatus::Answered, value};
}

bool ProbeSocketExists(pid_t pid, std::string_view windowClass) {
  const std::string path = ProbeSocketPath(pid, windowClass);
  struct stat info {};
  return !path.empty() && lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace platform::os
