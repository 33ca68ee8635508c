// The built-in server's client callback, called the way the server's thread
// calls it, for outputs that hold an encoder handle but run nothing.
#include <gtest/gtest.h>

#include <thread>

#include "core/broadcast/broadcast_main.h"
#include "tests/core/broadcast/broadcast_test_support.h"

namespace brenvoy::test {
namespace {

const std::string kAccepted = "HTTP/1.0 200 OK\r\nContent-Type: application/ogg\r\n\r\n";
const std::string kRefused = "HTTP/1.0 403 Server Full\r\n\r\n";
const std::string kRefusalLine = "ERROR Unable to connect: listener limit reached";

class InternalServerClientTest : public EngineTest {
 protected:
  void TearDown() override {
    {
      // The handles are made up: the module end must not stop them.
      TOutputsLockGuard lock;
      for (std::size_t i = 0; i < settings_->BOutputs().Count(); ++i) settings_->BOutputs().Items(i).hEncoder = 0;
    }
    EngineTest::TearDown();
  }

  struct Answer {
    bool accepted = false;
    std::string headers;
  };
  // One client arriving (or leaving), on a thread of its own like the server's.
  static Answer Client(HENCODE encoder, bool connect) {
    Answer answer;
    std::thread([&] {
      char headers[BASS_ENCODE_SERVER_HEADERS_SIZE] = {};
      answer.accepted = InternalServerClientProc(encoder, connect, "192.0.2.7:50123", headers, nullptr) != FALSE;
      answer.headers = headers;
    }).join();
    return answer;
  }
  // How many lines of the client log hold `text`.
  int ServerLogLines(const std::string& text) {
    const std::string log = ServerLog();
    int count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  std::int32_t Listeners(const TBroadcastOutput& output) {
    TOutputsLockGuard lock;
    return output.Listeners();
  }
};

// The third ":" field of the address is the listener limit: 0, missing or no
// number means no limit, and a negative one admits nobody.
TEST_F(InternalServerClientTest, TheAddressesListenerLimitDecidesWhoIsAdmitted) {
  struct Case {
    const char* limitField;
    int admitted;  // of six clients
  };
  const Case cases[] = {
      {"", 6},  {":0", 6}, {":many", 6}, {":99999999999", 6}, {":2", 2},
      {": 3 ", 3}, {":-1", 0}, {":-7", 0},
  };
  HENCODE encoder = 0x7ff00000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("limit field \"") + c.limitField + "\"");
    TBroadcastOutput& output = AddOutput(std::string("[IA]:8000") + c.limitField, ofOGG);
    {
      TOutputsLockGuard lock;
      output.hEncoder = ++encoder;
    }
    const int refusalsBefore = ServerLogLines(kRefusalLine);
    for (int i = 0; i < 6; ++i) {
      const Answer answer = Client(encoder, true);
      const bool admitted = i < c.admitted;
      EXPECT_EQ(answer.accepted, admitted) << "client " << i + 1;
      EXPECT_EQ(answer.headers, admitted ? kAccepted : kRefused) << "client " << i + 1;
    }
    EXPECT_EQ(Listeners(output), c.admitted);
    EXPECT_EQ(output.PeakListeners(), c.admitted);
    EXPECT_EQ(ServerLogLines(kRefusalLine) - refusalsBefore, 6 - c.admitted);
    if (c.admitted == 0 || c.admitted == 6) continue;
    // A listener who leaves makes room for the next one; the peak stays.
    EXPECT_TRUE(Client(encoder, false).accepted);
    EXPECT_EQ(Listeners(output), c.admitted - 1);
    EXPECT_TRUE(Client(encoder, true).accepted);
    EXPECT_FALSE(Client(encoder, true).accepted);
    EXPECT_EQ(Listeners(output), c.admitted);
    EXPECT_EQ(output.PeakListeners(), c.admitted);
  }
}

// A client of an encoder that no output runs is refused without a word.
TEST_F(InternalServerClientTest, UnknownEncoderIsRefusedSilently) {
  AddOutput("[IA]:8000:5", ofOGG);
  const Answer answer = Client(0x7fe00001, true);
  EXPECT_FALSE(answer.accepted);
  EXPECT_EQ(answer.headers, "");
  EXPECT_EQ(ServerLog(), "");
}

}  // namespace
}  // namespace brenvoy::test
