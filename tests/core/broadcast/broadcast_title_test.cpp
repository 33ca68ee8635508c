// The title updater without servers: the text each server kind gets, and the
// pictures a Shoutcast v2 server gets (kind by the first bytes, re-encoding
// of large ones, the 12 MiB cut).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/broadcast/broadcast_title.h"
#include "core/util/wox_utils.h"
#include "platform/image/bitmap.h"

namespace {

using platform::image::Bitmap;
using platform::image::Pixel;

// ---------------------------------------------------------------------------
// Title text per server kind

// "Café € ü 東": Windows-1252 has the first three, not the last.
const std::string kTitle = "Caf\xc3\xa9 \xe2\x82\xac \xc3\xbc \xe6\x9d\xb1";
const std::string kAnsi = "Caf\xe9 \x80 \xfc ?";

struct EncodingCase {
  const char* server;
  std::int32_t encoding;
  std::int32_t format;
  std::optional<std::string> bytes;  // none: no title goes out
};

TEST(TitleEncodingTest, ExactBytesPerServerKindAndSetting) {
  const EncodingCase cases[] = {
      // Shoutcast v1 and the built-in server: the ANSI code page unless set to UTF-8.
      {"radio.example:8000", meAuto, ofMP3, kAnsi},
      {"radio.example:8000", meANSI, ofMP3, kAnsi},
      {"radio.example:8000", meUTF8, ofMP3, kTitle},
      {"radio.example:8000", 3, ofMP3, kTitle},
      {"[IA]:8000", meAuto, ofOGG, kAnsi},
      {"[IA]:8000:10", meUTF8, ofMP3, kTitle},
      // Icecast: UTF-8 when set so or for Ogg Vorbis automatically, else ANSI;
      // a setting it does not know sends nothing.
      {"radio.example:8000/live", meAuto, ofMP3, kAnsi},
      {"radio.example:8000/live", meAuto, ofOGG, kTitle},
      {"radio.example:8000/live", meAuto, ofOPUS, kAnsi},
      {"radio.example:8000/live", meAuto, ofFLAC, kAnsi},
      {"radio.example:8000/live", meAuto, ofAAC, kAnsi},
      {"radio.example:8000/live", meANSI, ofOGG, kAnsi},
      {"radio.example:8000/live", meUTF8, ofMP3, kTitle},
      {"radio.example:8000/live", 3, ofOGG, std::nullopt},
      {"radio.example:8000/live", -1, ofMP3, std::nullopt},
      {"radio.example", meAuto, ofMP3, kAnsi},  // no port: Icecast
      // Shoutcast v2: UTF-8 unless set to ANSI.
      {"radio.example:8000,1", meAuto, ofMP3, kTitle},
      {"radio.example:8000,1", meANSI, ofMP3, kAnsi},
      {"radio.example:8000,1", meUTF8, ofAAC, kTitle},
      {"radio.example:8000,1", 3, ofMP3, kAnsi},
      // Windows Media: its add-on never loads here.
      {"WMA=8080", meAuto, ofWMA, std::nullopt},
      {"WMA=http://host:8080/point", meUTF8, ofWMA, std::nullopt},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " encoding " + std::to_string(c.encoding) + " format " +
                 std::to_string(c.format));
    const TTitleEncoding encoding = TitleEncodingFor(GetServerType(c.server), c.encoding, c.format);
    if (!c.bytes) {
      EXPECT_EQ(encoding, TTitleEncoding::None);
      continue;
    }
    ASSERT_NE(encoding, TTitleEncoding::None);
    EXPECT_EQ(EncodeTitle(kTitle, encoding), *c.bytes);
  }
}

// ---------------------------------------------------------------------------
// Pictures

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(BRENVOY_FIXTURES_DIR) + "/images/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const std::byte> BytesOf(const std::string& text) { return std::as_bytes(std::span(text)); }

// Left half red, right half blue, as PNG file data.
std::string HalvesPng(int width, int height) {
  Bitmap bitmap(width, height, 0xFF0000FF);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width / 2; ++x) bitmap.At(x, y) = 0xFFFF0000;
  }
  const auto png = platform::image::EncodePng(bitmap);
  EXPECT_TRUE(png);
  return png ? std::string(reinterpret_cast<const char*>(png->data()), png->size()) : std::string();
}

// The picture followed by zeros up to `size` bytes: decoders stop at the
// picture's end, so the file stays the same picture at any size.
std::string PaddedTo(std::string picture, std::size_t size) {
  EXPECT_LE(picture.size(), size);
  picture.resize(size, '\0');
  return picture;
}

struct PngFacts {
  std::uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = -1;
};
PngFacts ReadPngHeader(const std::string& png) {
  PngFacts facts;
  if (png.size() < 26 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return facts;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])); };
  auto word = [&](std::size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
  facts.width = word(16);
  facts.height = word(20);
  facts.bitDepth = static_cast<int>(byte(24));
  facts.colourType = static_cast<int>(byte(25));
  return facts;
}

// Each channel of the pixel within `tolerance` of the colour (alpha ignored).
bool Near(Pixel actual, Pixel expected, int tolerance = 8) {
  for (const int shift : {16, 8, 0}) {
    const int d = static_cast<int>((actual >> shift) & 0xFF) - static_cast<int>((expected >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

// A 400 x 400 8-bit RGB PNG holding the red-and-blue halves of a picture
// twice as wide as high: fitted, it fills rows 100 to 299, black above and below.
void ExpectResizedHalves(const std::string& png, int tolerance = 8) {
  const PngFacts facts = ReadPngHeader(png);
  EXPECT_EQ(facts.width, 400u);
  EXPECT_EQ(facts.height, 400u);
  EXPECT_EQ(facts.bitDepth, 8);
  EXPECT_EQ(facts.colourType, 2);  // RGB, no alpha
  EXPECT_LT(png.size(), kCastImageResizeFrom);
  const std::optional<Bitmap> decoded = platform::image::Decode(BytesOf(png));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(Near(decoded->At(200, 50), 0xFF000000, tolerance));
  EXPECT_TRUE(Near(decoded->At(200, 350), 0xFF000000, tolerance));
  EXPECT_TRUE(Near(decoded->At(20, 200), 0xFFFF0000, tolerance));
  EXPECT_TRUE(Near(decoded->At(380, 200), 0xFF0000FF, tolerance));
  EXPECT_TRUE(Near(decoded->At(20, 110), 0xFFFF0000, tolerance));
  EXPECT_TRUE(Near(decoded->At(20, 290), 0xFFFF0000, tolerance));
}

TEST(CastImageTest, KindByTheFirstBytes) {
  const struct {
    std::string head;
    std::int32_t type;
  } cases[] = {
      {ReadFixture("halves.jpg"), 0},
      {HalvesPng(4, 2), 1},
      {ReadFixture("halves.bmp"), 2},
      {ReadFixture("halves.gif"), 3},
      {"\x89PNG\r\n\x1a", 0},  // a PNG signature cut short
      {"RIFF....WEBP", 0},
      {"GI", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CastImageType(BytesOf(c.head)), c.type) << c.head.substr(0, 4);
  }
}

struct SizeCase {
  const char* name;
  std::string picture;      // the file
  DWORD type;               // the item's type
  enum { Unchanged, Resized, Empty } data;
};

// The size table: up to 523679 bytes a picture goes as it is under its own
// kind; from 523680 bytes on it is re-encoded as a 400 x 400 PNG; from 12 MiB
// on an empty PNG item goes instead. The base type is the logo's or the
// artwork's.
TEST(CastImageTest, SizeTableOfTheItemsSent) {
  const std::string wide = HalvesPng(800, 400);
  const std::string gif = ReadFixture("halves.gif");
  const SizeCase cases[] = {
      {"GIF just below", PaddedTo(gif, kCastImageResizeFrom - 1), 0x4003, SizeCase::Unchanged},
      {"BMP just below", PaddedTo(ReadFixture("halves.bmp"), kCastImageResizeFrom - 1), 0x4002, SizeCase::Unchanged},
      {"other kind just below", std::string(kCastImageResizeFrom - 1, 'x'), 0x4000, SizeCase::Unchanged},
      {"PNG at the limit", PaddedTo(wide, kCastImageResizeFrom), 0x4001, SizeCase::Resized},
      {"PNG above", PaddedTo(wide, 600000), 0x4001, SizeCase::Resized},
      {"JPEG above", PaddedTo(ReadFixture("halves.jpg"), 600000), 0x4001, SizeCase::Resized},
      {"PNG just below 12 MiB", PaddedTo(wide, kCastImageDropFrom - 1), 0x4001, SizeCase::Resized},
      {"PNG at 12 MiB", PaddedTo(wide, kCastImageDropFrom), 0x4001, SizeCase::Empty},
      {"above 12 MiB", std::string(13000000, 'x'), 0x4001, SizeCase::Empty},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream stream(c.picture);
    TCastImage image;
    ASSERT_TRUE(PrepareCastImage(stream, BASS_ENCODE_META_STATION_LOGO, image));
    EXPECT_EQ(image.type, c.type);
    const std::string data(reinterpret_cast<const char*>(image.data.data()), image.data.size());
    switch (c.data) {
      case SizeCase::Unchanged: EXPECT_EQ(data, c.picture); break;
      case SizeCase::Resized:
        // The JPEG's halves (16 x 8) are fitted the same way, its colours only near.
        ExpectResizedHalves(data, c.picture.compare(0, 2, "\xFF\xD8") == 0 ? 40 : 8);
        break;
      case SizeCase::Empty: EXPECT_TRUE(data.empty()); break;
    }
  }
  // The artwork's base, and a stream read again from its start.
  std::istringstream stream(PaddedTo(gif, 1000));
  stream.seekg(500);
  TCastImage image;
  ASSERT_TRUE(PrepareCastImage(stream, BASS_ENCODE_META_ARTWORK, image));
  EXPECT_EQ(image.type, 0x4103u);
  EXPECT_EQ(image.data.size(), 1000u);
}

// A large file that is no picture cannot be re-encoded: it goes as it is,
// under the kind its first bytes name rather than marked PNG.
TEST(CastImageTest, LargeDataThatIsNoPictureGoesAsItIs) {
  std::string data = "GIF89a" + std::string(600000, 'z');
  std::istringstream stream(data);
  TCastImage image;
  ASSERT_TRUE(PrepareCastImage(stream, BASS_ENCODE_META_STATION_LOGO, image));
  EXPECT_EQ(image.type, 0x4003u);
  EXPECT_EQ(image.data.size(), data.size());
  EXPECT_FALSE(ResizeImageToPNG(BytesOf(data), kCastImageEdge));
  // A stream that cannot be read is a failure.
  std::ifstream missing("/nonexistent/logo.png", std::ios::binary);
  EXPECT_FALSE(PrepareCastImage(missing, BASS_ENCODE_META_STATION_LOGO, image));
}

TEST(CastImageTest, ResizeFitsEitherSideIntoTheSquare) {
  const auto wide = ResizeImageToPNG(BytesOf(HalvesPng(800, 400)), kCastImageEdge);
  ASSERT_TRUE(wide);
  ExpectResizedHalves(std::string(reinterpret_cast<const char*>(wide->data()), wide->size()));
  // Higher than wide: centred between black columns.
  const auto tall = ResizeImageToPNG(BytesOf(HalvesPng(100, 200)), kCastImageEdge);
  ASSERT_TRUE(tall);
  const std::optional<Bitmap> decoded = platform::image::Decode(*tall);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Width(), 400);
  EXPECT_EQ(decoded->Height(), 400);
  EXPECT_TRUE(Near(decoded->At(50, 200), 0xFF000000));
  EXPECT_TRUE(Near(decoded->At(350, 200), 0xFF000000));
  EXPECT_TRUE(Near(decoded->At(110, 200), 0xFFFF0000));
  EXPECT_TRUE(Near(decoded->At(290, 200), 0xFF0000FF));
}

}  // namespace
