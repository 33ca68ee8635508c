#pragma once
// The server side of a Shoutcast v2 (Ultravox 2.1) source connection, for
// tests: answers the handshake, checks the XTEA-protected login with its own
// decipher, records what the source sends, and can refuse any step with a
// given NAK text, stay silent, or close the connection mid-stream.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvoy::test {

class Shoutcast2Peer {
 public:
  struct Options {
    std::string key = "foobar";
    std::string sid = "1";
    std::string user;  // empty: any user
    std::string password = "peerpass";
    std::uint16_t refuse_type = 0;  // answer this message type with `refusal`
    std::string refusal;
    std::uint16_t silent_type = 0;  // never answer this message type
  };

  struct Message {
    std::uint16_t type;
    std::string payload;
    int connection = 0;  // 1 for the first source connection, 2 for the next ...
  };

  // A metadata item (XML metadata, station logo, artwork) put together from
  // its pieces (id, span, index).
  struct Item {
    std::uint16_t type;
    std::string data;
    int connection = 0;
  };

  explicit Shoutcast2Peer(Options options);
  ~Shoutcast2Peer();
  std::uint16_t Port() const { return port_; }

  // The payload of the last message of `type` the source sent ("" if none).
  std::string Last(std::uint16_t type) const;
  std::vector<Message> Messages() const;
  // The complete items whose type lies in [first, last], in the order they
  // were completed; an item whose pieces do not fit together fails the test
  // that asks (Malformed() tells).
  std::vector<Item> Items(std::uint16_t first, std::uint16_t last) const;
  bool WaitForItems(std::uint16_t first, std::uint16_t last, std::size_t count,
                    std::chrono::milliseconds timeout) const;
  std::string Malformed() const;
  // Source connections taken so far (past the cipher key request).
  int Connections() const;
  // Stops reading from the source (as a hung server) or reads again.
  void Stall(bool stalled);
  std::string DecipheredUser() const;
  std::string DecipheredPassword() const;
  // Audio bytes received in data messages.
  std::size_t DataBytes() const;
  bool WaitForDataBytes(std::size_t bytes, std::chrono::milliseconds timeout) const;
  bool WaitForMessage(std::uint16_t type, std::chrono::milliseconds timeout) const;
  // Closes the source's connection (as a server that goes away mid-stream).
  void DropSource();

  // The peer's own XTEA decipher of a hex text under a key (zeros trimmed).
  static std::string Decipher(const std::string& hex, const std::string& key);

 private:
  void Run();
  void Serve(int fd);
  std::string Answer(std::uint16_t type, const std::string& payload, bool& authenticated);

  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> drop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;
  std::string user_, password_;
  std::size_t data_bytes_ = 0;
  int connections_ = 0;
  std::atomic<bool> stalled_{false};
  // Pieces of items not yet complete, by (connection, type, id).
  std::map<std::tuple<int, std::uint16_t, std::uint16_t>, std::vector<std::optional<std::string>>> pieces_;
  std::vector<Item> items_;
  std::string malformed_;

  void CollectPiece(int connection, std::uint16_t type, const std::string& payload);
};

}  // namespace brenvoy::test
