/*
 * Takes framed messages from one source at a time on a single thread, answers control messages and
 * records each well-formed frame. Run accepts, Serve cuts the byte stream into frames, Answer
 * picks the reply and marks the source as authenticated, and CollectPiece joins split metadata. A
 * source is expected to ask for the key with 0x1009, log in with 0x1001, and then send its other
 * control messages, audio and metadata. The records are guarded by mutex_, and changed_ wakes the
 * waiting calls after each frame; stopping_, drop_ and stalled_ are polled by the thread.
 */
#include "tests/support/shoutcast2_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tests/support/tcp_stub.h"

namespace brenvoy::test {
namespace {

// Type and length are written high byte first, and the length includes the text's NUL but not the
// closing zero. Type 0x1009 with "ACK" gives 5A 00 10 09 00 04, then 41 43 4B 00, then 00: 11
// bytes.
std::string Frame(std::uint16_t type, const std::string& text) {
  std::string payload = text;
  payload += '\0';  // answers are NUL-terminated texts
  std::string out;
  out += static_cast<char>(0x5A);
  out += '\0';
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(type & 0xFF);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xFF);
  out += payload;
  out += '\0';
  return out;
}

std::uint32_t Word(const unsigned char* p) {
  // Widened before the shift, since a byte of 0x80 or more would not fit a signed int when moved
  // up by 24.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

bool IsAudio(std::uint16_t type) { return type == 0x7000 || (type >= 0x8000 && type <= 0x8004); }
// Metadata and pictures: sent in pieces led by (id, span, index).
bool IsItem(std::uint16_t type) { return (type >= 0x3000 && type < 0x5000); }

// Reads two bytes, high one first; the caller must have checked that at + 1 is inside the string.
std::uint16_t Number(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

}  // namespace

// XTEA decryption of independent 8-byte blocks, each written as 16 hex digits; an incomplete block
// at the end is ignored. A key shorter than 16 bytes is filled up with zeros and a longer one is
// cut.
std::string Shoutcast2Peer::Decipher(const std::string& hex, const std::string& key) {
  unsigned char kb[16] = {};
  for (std::size_t i = 0; i < key.size() && i < 16; ++i) kb[i] = static_cast<unsigned char>(key[i]);
  const std::uint32_t k[4] = {Word(kb), Word(kb + 4), Word(kb + 8), Word(kb + 12)};
  std::string out;
  for (std::size_t pos = 0; pos + 16 <= hex.size(); pos += 16) {
    std::uint32_t y = static_cast<std::uint32_t>(std::strtoul(hex.substr(pos, 8).c_str(), nullptr, 16));
    std::uint32_t z = static_cast<std::uint32_t>(std::strtoul(hex.substr(pos + 8, 8).c_str(), nullptr, 16));
    // Deciphering runs the rounds backwards from sum = delta * 32.
    std::uint32_t sum = 0xC6EF3720;
    // The product is 0x13C6EF3720, of which 32 bits remain. Enciphering changes y and then z, so
    // each round here must undo z first, while y still has the value that z was mixed with.
    for (int n = 0; n < 32; ++n) {
      z -= ((y << 4 ^ y >> 5) + y) ^ (sum + k[(sum >> 11) & 3]);
      sum -= 0x9E3779B9;
      y -= ((z << 4 ^ z >> 5) + z) ^ (sum + k[sum & 3]);
    }
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((y >> shift) & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((z >> shift) & 0xFF);
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

Shoutcast2Peer::Shoutcast2Peer(Options options) : options_(std::move(options)) {
  // Port 0 lets the system pick a free port, which is then read back from the socket.
  listen_fd_ = ListenLoopback(0);
  port_ = LocalPort(listen_fd_);
  thread_ = std::thread([this] { Run(); });
}

Shoutcast2Peer::~Shoutcast2Peer() {
  stopping_ = true;
  thread_.join();
  close(listen_fd_);
}

void Shoutcast2Peer::Run() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Runs on the accepting thread, so a second source waits in the listen queue until this one
    // has ended.
    Serve(fd);
    close(fd);
  }
}

std::string Shoutcast2Peer::Answer(std::uint16_t type, const std::string& payload, bool& authenticated) {
  // Comes before all other rules, so a test can have a chosen message type refused even after a
  // good login.
  if (type == options_.refuse_type) return options_.refusal;
  // The acknowledgement hands out the key with which the login below is deciphered.
  if (type == 0x1009) return payload == "2.1" ? "ACK:" + options_.key : "NAK:Version Error";
  if (type == 0x1001) {
    // "2.1:<sid>:<hex user>:<hex password>"
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const auto colon = payload.find(':', start);
      // Empty fields count: "2.1:1:ab:" still has four parts, the last one empty.
      parts.push_back(payload.substr(start, colon == std::string::npos ? colon : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (parts.size() != 4) return "NAK:2.1:Parse Error";
    if (parts[0] != "2.1") return "NAK:2.1:Version Error";
    if (parts[1] != options_.sid) return "NAK:2.1:Stream ID Error";
    const std::string user = Decipher(parts[2], options_.key);
    const std::string password = Decipher(parts[3], options_.key);
    {
      // Stored before the check, so a test can also see what a denied source sent.
      std::lock_guard lock(mutex_);
      user_ = user;
      password_ = password;
    }
    // An empty configured user accepts every name; the password must match in any case.
    if (password != options_.password || (!options_.user.empty() && user != options_.user)) return "NAK:2.1:Deny";
    authenticated = true;
    return "ACK:2.1:Allow";
  }
  if (!authenticated) return "NAK:Sequence Error";
  // The same limit that Serve puts on a payload's length.
  if (type == 0x1008) return "ACK:16377";
  if (type == 0x1004) return "ACK:Data transfer mode";
  return "ACK";
}

void Shoutcast2Peer::Serve(int fd) {
  std::string buffer;
  bool authenticated = false;
  // A drop asked for while no source was being served does not carry over to this one.
  drop_ = false;
  int connection = 0;
  {
    std::lock_guard lock(mutex_);
    connection = ++connections_;
  }
  while (!stopping_ && !drop_) {
    // The connection stays open but nothing is read, so the source's sends back up once the socket
    // buffers are full.
    if (stalled_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[16384];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // One read can bring several frames or part of one; complete frames are taken out and the rest
    // waits for more bytes.
    for (;;) {
      if (buffer.size() < 6) break;
      if (static_cast<unsigned char>(buffer[0]) != 0x5A) return;  // lost sync: drop the source
      const std::size_t length = (std::size_t(static_cast<unsigned char>(buffer[4])) << 8) |
                                 static_cast<unsigned char>(buffer[5]);
      // Six header bytes and the closing zero surround the payload, so a length of 4 needs 11
      // bytes.
      if (buffer.size() < 7 + length) break;
      if (buffer[6 + length] != '\0' || length > 16377) return;
      const std::uint16_t type = static_cast<std::uint16_t>(
          (std::uint16_t(static_cast<unsigned char>(buffer[2])) << 8) | static_cast<unsigned char>(buffer[3]));
      std::string payload = buffer.substr(6, length);
      buffer.erase(0, 7 + length);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the login check below, so frames sent too early can be seen in Messages
        // as well.
        if (IsAudio(type)) data_bytes_ += payload.size();
        messages_.push_back({type, payload, connection});
        if (IsItem(type)) CollectPiece(connection, type, payload);
      }
      changed_.notify_all();
      if (IsAudio(type) || type >= 0x3000) {
        if (!authenticated) return;
        continue;  // data and metadata get no answer
      }
      if (type == options_.silent_type) continue;
      // Answer compares plain text, so one ending NUL is removed here; the recorded message keeps
      // it.
      if (!payload.empty() && payload.back() == '\0') payload.pop_back();
      const std::string answer = Answer(type, payload, authenticated);
      const std::string frame = Frame(type, answer);
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      if (answer.compare(0, 3, "NAK") == 0) return;  // refusals end the connection
    }
  }
}

// Searches from the newest message back. An empty result means either no such message or one
// without a payload.
std::string Shoutcast2Peer::Last(std::uint16_t type) const {
  std::lock_guard lock(mutex_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->type == type) return it->payload;
  }
  return {};
}

std::vector<Shoutcast2Peer::Message> Shoutcast2Peer::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::string Shoutcast2Peer::DecipheredUser() const {
  std::lock_guard lock(mutex_);
  return user_;
}

std::string Shoutcast2Peer::DecipheredPassword() const {
  std::lock_guard lock(mutex_);
  return password_;
}

std::size_t Shoutcast2Peer::DataBytes() const {
  std::lock_guard lock(mutex_);
  return data_bytes_;
}

// The count runs on across connections, so after a reconnect the target must include the earlier
// bytes.
bool Shoutcast2Peer::WaitForDataBytes(std::size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return data_bytes_ >= bytes; });
}

bool Shoutcast2Peer::WaitForMessage(std::uint16_t type, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& m : messages_) {
      if (m.type == type) return true;
    }
    return false;
  });
}

void Shoutcast2Peer::DropSource() { drop_ = true; }

// Caller holds the mutex.
void Shoutcast2Peer::CollectPiece(int connection, std::uint16_t type, const std::string& payload) {
  if (payload.size() < 6) {
    malformed_ += "piece shorter than its header; ";
    return;
  }
  const std::uint16_t id = Number(payload, 0);
  const std::uint16_t span = Number(payload, 2);
  const std::uint16_t index = Number(payload, 4);
  // Indexes start at 1: a span of 3 has the pieces 1, 2 and 3.
  if (span == 0 || span > 32 || index == 0 || index > span) {
    malformed_ += "span " + std::to_string(span) + " index " + std::to_string(index) + "; ";
    return;
  }
  // The connection is part of the key, so pieces left over from a dropped source never mix with
  // those of the next one.
  auto& pieces = pieces_[{connection, type, id}];
  if (pieces.empty()) pieces.resize(span);
  // A changed span or a repeated index is noted, and the pieces already stored stay as they are.
  if (pieces.size() != span || pieces[index - 1]) {
    malformed_ += "pieces of item " + std::to_string(id) + " do not fit; ";
    return;
  }
  pieces[index - 1] = payload.substr(6);
  for (const auto& piece : pieces) {
    if (!piece) return;
  }
  Item item{type, {}, connection};
  // Joined by index, not by arrival: piece 2 "cd" followed by piece 1 "ab" still gives "abcd".
  for (const auto& piece : pieces) item.data += *piece;
  items_.push_back(std::move(item));
  // Frees the id for a new item. The reference pieces is invalid from here on.
  pieces_.erase({connection, type, id});
}

std::vector<Shoutcast2Peer::Item> Shoutcast2Peer::Items(std::uint16_t first, std::uint16_t last) const {
  std::lock_guard lock(mutex_);
  std::vector<Item> out;
  for (const auto& item : items_) {
    if (item.type >= first && item.type <= last) out.push_back(item);
  }
  return out;
}

// Both ends of the type range are included, and only items whose pieces have all arrived are
// counted.
bool Shoutcast2Peer::WaitForItems(std::uint16_t first, std::uint16_t last, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& item : items_) n += item.type >= first && item.type <= last ? 1 : 0;
    return n >= count;
  });
}

std::string Shoutcast2Peer::Malformed() const {
  std::lock_guard lock(mutex_);
  return malformed_;
}

int Shoutcast2Peer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void Shoutcast2Peer::Stall(bool stalled) { stalled_ = stalled; }

}  // namespace brenvoy::test
