#pragma once
// A raw ICY listener for tests: connects to a stream on loopback, asks for
// in-stream metadata or not, and splits what arrives into the audio and the
// metadata blocks, checking every block's framing on the way (length byte,
// "StreamTitle='...';" text, zero padding). A listener that did not ask
// keeps every byte as audio.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brenvoy::test {

class IcyListener {
 public:
  IcyListener(std::uint16_t port, const std::string& path, bool ask_metadata);
  ~IcyListener();
  IcyListener(const IcyListener&) = delete;
  IcyListener& operator=(const IcyListener&) = delete;

  // Reads and parses for `time` (false once the framing broke or the server
  // closed before anything came).
  bool ReadFor(std::chrono::milliseconds time);
  // Reads until a block carries exactly this title (raw bytes between the
  // quotes) or the time-out.
  bool ReadUntilTitle(const std::string& title, std::chrono::milliseconds timeout);
  // Reads until at least `bytes` of audio arrived.
  bool ReadAudio(std::size_t bytes, std::chrono::milliseconds timeout);

  const std::string& Head() const { return head_; }
  std::size_t MetaInt() const { return metaint_; }
  const std::string& Audio() const { return audio_; }
  // The title of every block that carried one, in order.
  const std::vector<std::string>& Titles() const { return titles_; }
  int Blocks() const { return blocks_; }
  // What broke the framing; empty while it holds.
  const std::string& Error() const { return error_; }

 private:
  // Reads once (up to 50 ms) and parses; false when the connection ended.
  bool Pump();
  void Parse();

  int fd_ = -1;
  std::string pending_;
  std::string head_;
  bool have_head_ = false;
  std::size_t metaint_ = 0;
  std::size_t until_block_ = 0;
  std::string audio_;
  std::vector<std::string> titles_;
  int blocks_ = 0;
  std::string error_;
};

}  // namespace brenvoy::test
