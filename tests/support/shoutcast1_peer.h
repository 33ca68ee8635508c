#pragma once
// A Shoutcast v1 server for tests: takes a source on its base port + 1 (the
// password line, "OK2", the icy-* header block, then the stream) and title
// updates on the base port ("GET /admin.cgi?mode=updinfo&pass=...&song=..."),
// which it records with their query decoded to raw bytes. Like the real
// servers it answers browser-like agents only, and a wrong password with a
// 200 page that says so. It can also take title requests and never answer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvoy::test {

class Shoutcast1Peer {
 public:
  struct Options {
    std::string password = "peerpass";
    std::string admin_password;  // the title updates' password; empty: `password`
    bool hang_titles = false;    // accept title requests, never answer them
    std::chrono::milliseconds title_delay{0};  // answer title requests this late
  };

  struct TitleRequest {
    std::string target;                        // as the request line had it
    std::vector<std::string> keys;             // query keys in order
    std::map<std::string, std::string> query;  // values percent-decoded to raw bytes
    std::string user_agent;
    int source_connection = 0;  // how many sources had connected when it came
    std::chrono::steady_clock::time_point received;
  };

  explicit Shoutcast1Peer(Options options);
  ~Shoutcast1Peer();
  Shoutcast1Peer(const Shoutcast1Peer&) = delete;
  Shoutcast1Peer& operator=(const Shoutcast1Peer&) = delete;

  // The base port (title updates); sources connect to Port() + 1.
  std::uint16_t Port() const { return port_; }

  std::vector<TitleRequest> TitleRequests() const;
  // Requests that reached the server at all (answered or not).
  int TitleConnections() const { return title_connections_; }
  bool WaitForTitleRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  int SourceConnections() const;
  // When each source was taken (its header block had arrived).
  std::vector<std::chrono::steady_clock::time_point> SourceTimes() const;
  std::string SourceHeaders() const;  // the header block of the last source
  std::size_t SourceBytes() const;    // stream bytes of the last source
  // Closes the source's connection (as a server that goes away mid-stream).
  void DropSource();

  // "%XX" and "+" of a query value decoded to raw bytes.
  static std::string PercentDecode(const std::string& text);

 private:
  void AcceptLoop();
  void ServeSource(int fd);
  void ServeAdmin(int fd);

  Options options_;
  int base_fd_ = -1;
  int source_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> drop_generation_{0};
  std::atomic<int> title_connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::vector<TitleRequest> requests_;
  int sources_ = 0;
  std::vector<std::chrono::steady_clock::time_point> source_times_;
  std::string source_headers_;
  std::size_t source_bytes_ = 0;
};

}  // namespace brenvoy::test
