#pragma once
// Debian's icecast2 on a free loopback port, for the tests that stream to a
// real server. The listen socket has a shoutcast-mount, so Shoutcast v1
// sources are taken on port + 1. Logs go to a temporary folder; the server is
// stopped when the object goes.
#include <QProcess>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brenvoy::test {

class IcecastServer {
 public:
  static constexpr const char* kSourcePassword = "hackme-src";
  static constexpr const char* kAdminUser = "admin";
  static constexpr const char* kAdminPassword = "hackme-adm";
  static constexpr const char* kShoutcastMount = "/sc";

  IcecastServer();
  ~IcecastServer();
  IcecastServer(const IcecastServer&) = delete;
  IcecastServer& operator=(const IcecastServer&) = delete;

  // How long the server keeps a source that sends nothing (5 s unless set
  // before Start).
  void SetSourceTimeout(int seconds) { source_timeout_ = seconds; }
  // Declares the character set of a mount's titles (before Start). icecast2
  // keeps the titles of a non-Ogg mount in it and hands them so to its
  // listeners; without one it takes Latin-1.
  void SetMountCharset(const std::string& mount, const std::string& charset) {
    mount_charsets_.emplace_back(mount, charset);
  }
  // Writes the configuration and starts the server; false (with the reason in
  // Error()) when it does not answer within a few seconds.
  bool Start();
  void Stop();
  bool Running() const;

  std::uint16_t Port() const { return port_; }
  const std::string& Error() const { return error_; }
  std::string ErrorLog() const;

  // GET with the admin credentials: status and body ("" on failure).
  int AdminGet(const std::string& target, std::string& body) const;
  // http://127.0.0.1:port + mount, for a listener.
  std::string Url(const std::string& mount) const;

 private:
  std::uint16_t port_ = 0;
  int source_timeout_ = 5;
  std::vector<std::pair<std::string, std::string>> mount_charsets_;
  std::filesystem::path dir_;
  std::unique_ptr<QProcess> process_;
  std::string error_;
};

// A plain HTTP GET on loopback with optional Basic credentials ("user:pass").
int HttpGetLoopback(std::uint16_t port, const std::string& target, const std::string& credentials, std::string& body,
                    const std::string& extra_headers = {});

}  // namespace brenvoy::test
