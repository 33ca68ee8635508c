#pragma once
// The admin page of a Shoutcast server, for tests of the listener statistics:
// answers GET /admin.cgi?pass=...&mode=viewxml&sid=N with the statistics XML
// a v1/v2 server writes, built from the counts the test sets per stream id.
// A wrong password gets 401, an unknown stream id 404, an agent that is not
// browser-like 403 (as the real servers serve their pages to browsers only).
// The test can replace every answer with raw bytes, make the peer accept
// requests and never answer, or run code while a request is being answered.
// Every request is recorded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tcp_stub.h"

namespace brenvoy::test {

class ShoutcastAdminPeer {
 public:
  struct Request {
    std::string target;                         // as sent: path and query
    std::string head;                           // the whole request head
    std::map<std::string, std::string> query;   // decoded query values
    std::string Header(const std::string& name) const;  // "" when absent; name case ignored
  };

  explicit ShoutcastAdminPeer(std::string password);
  ~ShoutcastAdminPeer();
  ShoutcastAdminPeer(const ShoutcastAdminPeer&) = delete;
  ShoutcastAdminPeer& operator=(const ShoutcastAdminPeer&) = delete;

  std::uint16_t Port() const { return stub_->Port(); }
  // "127.0.0.1:port".
  std::string Address() const;

  // The counts of stream id `sid` (stream 1 exists with 0 and 0 from the start).
  void SetStream(const std::string& sid, int current, int peak);
  // Every request is answered with exactly these bytes, then the connection closes.
  void SetRawAnswer(std::optional<std::string> answer);
  // Requests are read and never answered; the connection stays open until
  // the client closes it.
  void SetSilent(bool silent);
  // Runs on the peer's thread after a request has been read, before it is answered.
  void OnRequest(std::function<void(const Request&)> action);

  std::vector<Request> Requests() const;
  // Waits until `count` requests have arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections the client has closed (or that were answered and closed).
  int ClosedConnections() const { return closed_; }

  static std::string PercentDecode(const std::string& text);

 private:
  void Serve(StubConnection& connection);
  std::string Answer(const Request& request);

  std::string password_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, int>> streams_;
  std::optional<std::string> raw_answer_;
  bool silent_ = false;
  std::function<void(const Request&)> on_request_;
  std::vector<Request> requests_;
  std::atomic<int> closed_{0};
  std::unique_ptr<TcpStub> stub_;  // last: its threads stop before the rest goes
};

}  // namespace brenvoy::test
