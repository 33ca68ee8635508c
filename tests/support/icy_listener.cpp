/*
 * Connects and sends the request in the constructor, then reads only when a test calls one of the
 * Read methods. Each of these loops over Pump, which takes at most one chunk from the socket into
 * pending_ and lets Parse consume what it can. Parse keeps its place in have_head_, until_block_
 * and pending_, so a chunk may end anywhere, even inside the head or a metadata block. The first
 * framing error is kept in error_ and ends the reading loops.
 */
#include "tests/support/icy_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tests/support/tcp_stub.h"

namespace brenvoy::test {
namespace {

using Clock = std::chrono::steady_clock;

// The icy-metaint value of a response head, 0 without one.
std::size_t MetaIntOf(const std::string& head) {
  // Lowering keeps the length, so a position found in the copy also fits the original head.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto pos = lower.find("\r\nicy-metaint:");
  if (pos == std::string::npos) return 0;
  // 14 is the length of the searched text, line break included; strtoul skips the blank, so
  // "icy-metaint: 16000" gives 16000.
  return static_cast<std::size_t>(std::strtoul(head.c_str() + pos + 14, nullptr, 10));
}

}  // namespace

// Does not throw: a failed connection leaves fd_ at -1 and the reason in Error(), and Pump then
// returns false.
IcyListener::IcyListener(std::uint16_t port, const std::string& path, bool ask_metadata) {
  fd_ = ConnectLoopback(port);
  if (fd_ < 0) {
    error_ = "cannot connect";
    return;
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n" +
                              std::string(ask_metadata ? "Icy-MetaData: 1\r\n" : "") + "\r\n";
  send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
}

IcyListener::~IcyListener() {
  if (fd_ >= 0) close(fd_);
}

bool IcyListener::Pump() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // Silence is not the end of the stream; returning true lets the callers look at their deadline
  // about every 50 ms.
  if (poll(&p, 1, 50) <= 0) return true;
  char chunk[16384];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(n));
  Parse();
  return error_.empty();
}

void IcyListener::Parse() {
  if (!have_head_) {
    const auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head_ = pending_.substr(0, end + 4);
    // What follows the blank line already belongs to the stream and stays in pending_.
    pending_.erase(0, end + 4);
    have_head_ = true;
    metaint_ = MetaIntOf(head_);
    until_block_ = metaint_;
  }
  if (metaint_ == 0) {
    audio_ += pending_;
    pending_.clear();
    return;
  }
  while (!pending_.empty() && error_.empty()) {
    if (until_block_ > 0) {
      // With an interval of 16000 and 16384 bytes pending, 16000 go to the audio and 384 stay, the
      // first of them being the length byte.
      const std::size_t n = std::min(until_block_, pending_.size());
      audio_.append(pending_, 0, n);
      pending_.erase(0, n);
      until_block_ -= n;
      continue;
    }
    // The length byte counts units of 16 bytes: 2 means 32 bytes of text and padding. The cast
    // keeps values above 127 from turning negative.
    const std::size_t length = static_cast<unsigned char>(pending_[0]) * 16u;
    // Nothing has been consumed yet, so the next call starts from the same length byte.
    if (pending_.size() < 1 + length) return;  // the rest of the block is on its way
    const std::string block = pending_.substr(1, length);
    pending_.erase(0, 1 + length);
    until_block_ = metaint_;
    ++blocks_;
    // An empty block is counted in blocks_ but adds no title.
    if (length == 0) continue;
    // The text, then nothing but zeros up to the block's end.
    const auto text_end = block.find('\0');
    const std::string text = block.substr(0, text_end);
    // Text that fills the block exactly has no zero byte, and then there is no padding to check.
    if (text_end != std::string::npos && block.find_first_not_of('\0', text_end) != std::string::npos) {
      error_ = "bytes after the padding of block " + std::to_string(blocks_);
      return;
    }
    static const std::string kStart = "StreamTitle='";
    // The first quote followed by a semicolon ends the title, so "StreamTitle='It's on';" yields
    // "It's on".
    const auto close = text.find("';");
    if (text.compare(0, kStart.size(), kStart) != 0 || close == std::string::npos) {
      error_ = "block " + std::to_string(blocks_) + " is no StreamTitle: " + text.substr(0, 64);
      return;
    }
    titles_.push_back(text.substr(kStart.size(), close - kStart.size()));
  }
}

bool IcyListener::ReadFor(std::chrono::milliseconds time) {
  const auto deadline = Clock::now() + time;
  bool open = true;
  while (open && error_.empty() && Clock::now() < deadline) open = Pump();
  // A connection that closes after the complete head still counts as success.
  return error_.empty() && (have_head_ || open);
}

bool IcyListener::ReadUntilTitle(const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (error_.empty() && Clock::now() < deadline) {
    // Titles from earlier reads count too, so one already seen returns at once.
    if (std::find(titles_.begin(), titles_.end(), title) != titles_.end()) return true;
    if (!Pump()) break;
  }
  // Looks once more, since the last chunk may have brought the title just before the connection
  // ended or time ran out.
  return std::find(titles_.begin(), titles_.end(), title) != titles_.end();
}

bool IcyListener::ReadAudio(std::size_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Counts all audio since the connection was made, not only what this call reads.
  while (error_.empty() && audio_.size() < bytes && Clock::now() < deadline) {
    if (!Pump()) break;
  }
  return error_.empty() && audio_.size() >= bytes;
}

}  // namespace brenvoy::test
