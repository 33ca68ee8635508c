// Image files read and written without a graphical application, smooth
// scaling, and drawing one bitmap over another.
#include "platform/image/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace platform::image;

constexpr Pixel kRed = 0xFFFF0000;
constexpr Pixel kBlue = 0xFF0000FF;

std::vector<std::byte> ReadFixture(const std::string& name) {
  std::ifstream in(std::string(BRENVOY_FIXTURES_DIR) + "/images/" + name, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
  return {data, data + bytes.size()};
}

std::span<const std::byte> BytesOf(std::string_view text) { return std::as_bytes(std::span(text)); }

// Every channel, alpha included, within `tolerance` of the expected one.
testing::AssertionResult Near(Pixel actual, Pixel expected, int tolerance) {
  for (const int shift : {24, 16, 8, 0}) {
    const int difference = static_cast<int>((actual >> shift) & 0xFF) - static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(difference) > tolerance) {
      char text[40];
      std::snprintf(text, sizeof text, "%08X is not %08X", actual, expected);
      return testing::AssertionFailure() << text;
    }
  }
  return testing::AssertionSuccess();
}

// Left half red, right half blue.
Bitmap Halves(int width, int height) {
  Bitmap bitmap(width, height, kBlue);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width / 2; ++x) bitmap.At(x, y) = kRed;
  }
  return bitmap;
}

TEST(BitmapFilesTest, DecodesTheKindsALogoComesIn) {
  // 16 x 8 files, red left and blue right; JPEG only close to the colours.
  const struct {
    const char* file;
    int tolerance;
  } cases[] = {{"halves.bmp", 0}, {"halves.gif", 0}, {"halves.jpg", 24}};
  for (const auto& c : cases) {
    const std::optional<Bitmap> bitmap = Decode(ReadFixture(c.file));
    ASSERT_TRUE(bitmap) << c.file;
    EXPECT_EQ(bitmap->Width(), 16) << c.file;
    EXPECT_EQ(bitmap->Height(), 8) << c.file;
    for (const int y : {0, 4, 7}) {
      EXPECT_TRUE(Near(bitmap->At(1, y), kRed, c.tolerance)) << c.file;
      EXPECT_TRUE(Near(bitmap->At(14, y), kBlue, c.tolerance)) << c.file;
    }
  }
}

TEST(BitmapFilesTest, PngKeepsEveryPixelWithItsAlpha) {
  Bitmap bitmap(5, 3, kRed);
  bitmap.At(0, 0) = 0x00000000;
  bitmap.At(1, 0) = 0x80FFFFFF;
  bitmap.At(4, 2) = 0x400080FF;
  bitmap.At(2, 1) = kBlue;
  const std::optional<std::vector<std::byte>> png = EncodePng(bitmap);
  ASSERT_TRUE(png);
  const std::byte signature[] = {std::byte{0x89}, std::byte{'P'}, std::byte{'N'}, std::byte{'G'}};
  ASSERT_GE(png->size(), 8u);
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png->begin()));
  const std::optional<Bitmap> decoded = Decode(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bitmap);
}

// Width, height, bit depth and colour type from a PNG's IHDR chunk.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = -1;
};
PngHeader ReadPngHeader(const std::vector<std::byte>& png) {
  PngHeader header;
  if (png.size() < 26) return header;
  auto byte = [&](std::size_t i) { return std::to_integer<std::uint32_t>(png[i]); };
  auto word = [&](std::size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
  header.width = word(16);
  header.height = word(20);
  header.bitDepth = static_cast<int>(byte(24));
  header.colourType = static_cast<int>(byte(25));
  return header;
}

// Without alpha a 400 x 400 picture of any content stays under the largest
// picture a Shoutcast v2 server takes in one item (523680 bytes); with alpha
// noise alone would need 640000.
TEST(BitmapFilesTest, RgbPngDropsAlphaAndStaysSmall) {
  Bitmap bitmap(5, 3, kRed);
  bitmap.At(1, 0) = 0x80123456;
  bitmap.At(2, 1) = 0x00ABCDEF;
  const std::optional<std::vector<std::byte>> png = EncodePngRgb(bitmap);
  ASSERT_TRUE(png);
  const PngHeader header = ReadPngHeader(*png);
  EXPECT_EQ(header.width, 5u);
  EXPECT_EQ(header.height, 3u);
  EXPECT_EQ(header.bitDepth, 8);
  EXPECT_EQ(header.colourType, 2);  // truecolour, no alpha
  const std::optional<Bitmap> decoded = Decode(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->At(0, 0), kRed);
  EXPECT_EQ(decoded->At(1, 0), 0xFF123456u);
  EXPECT_EQ(decoded->At(2, 1), 0xFFABCDEFu);

  Bitmap noise(400, 400);
  std::uint32_t state = 12345;
  for (Pixel& pixel : noise.Pixels()) {
    state = state * 1664525u + 1013904223u;
    pixel = state;  // random colour and alpha
  }
  const std::optional<std::vector<std::byte>> noisy = EncodePngRgb(noise);
  ASSERT_TRUE(noisy);
  EXPECT_LT(noisy->size(), 523680u);
  EXPECT_GT(EncodePng(noise)->size(), 523680u);
  EXPECT_FALSE(EncodePngRgb(Bitmap()));
}

TEST(BitmapFilesTest, DataThatIsNoImage) {
  const std::vector<std::byte> png = *EncodePng(Halves(8, 8));
  EXPECT_FALSE(Decode({}));
  EXPECT_FALSE(Decode(BytesOf("not an image")));
  EXPECT_FALSE(Decode(std::span(png).first(20)));  // signature and part of the header
  EXPECT_FALSE(EncodePng(Bitmap()));
  EXPECT_TRUE(Bitmap(0, 5).IsEmpty());
  EXPECT_TRUE(Bitmap(5, -1).IsEmpty());
}

TEST(BitmapScaleTest, SmoothScalingGivesTheSizeAndKeepsTheBorders) {
  const Bitmap up = ScaleSmooth(Halves(4, 2), 16, 8);
  ASSERT_EQ(up.Width(), 16);
  ASSERT_EQ(up.Height(), 8);
  for (const int y : {0, 7}) {
    EXPECT_EQ(up.At(0, y), kRed);
    EXPECT_EQ(up.At(15, y), kBlue);
  }
  // Filtered, not picked: the middle of a stretched edge mixes both sides.
  const Pixel middle = up.At(7, 4);
  EXPECT_NE(middle, kRed);
  EXPECT_NE(middle, kBlue);

  const Bitmap down = ScaleSmooth(Halves(64, 32), 2, 1);
  ASSERT_EQ(down.Width(), 2);
  EXPECT_TRUE(Near(down.At(0, 0), kRed, 8));
  EXPECT_TRUE(Near(down.At(1, 0), kBlue, 8));

  EXPECT_TRUE(ScaleSmooth(Halves(4, 2), 0, 8).IsEmpty());
  EXPECT_TRUE(ScaleSmooth(Bitmap(), 8, 8).IsEmpty());
}

TEST(BitmapDrawTest, SourceOverBlendsByAlphaAndCutsAtTheEdges) {
  Bitmap source(2, 2);
  source.At(0, 0) = kRed;
  source.At(1, 0) = 0x00FFFFFF;  // transparent: leaves the target alone
  source.At(0, 1) = 0x80FFFFFF;  // half white
  source.At(1, 1) = kBlue;

  Bitmap black(4, 4, kOpaqueBlack);
  DrawOver(black, 1, 1, source);
  EXPECT_EQ(black.At(1, 1), kRed);
  EXPECT_EQ(black.At(2, 1), kOpaqueBlack);
  EXPECT_EQ(black.At(1, 2), 0xFF808080u);
  EXPECT_EQ(black.At(2, 2), kBlue);
  EXPECT_EQ(black.At(0, 0), kOpaqueBlack);

  // Over nothing a half transparent pixel keeps its colour and its alpha.
  Bitmap clear(2, 2, kTransparent);
  DrawOver(clear, 0, -1, source);
  EXPECT_EQ(clear.At(0, 0), 0x80FFFFFFu);
  EXPECT_EQ(clear.At(1, 0), kBlue);
  EXPECT_EQ(clear.At(0, 1), kTransparent);

  Bitmap corner(3, 3, kOpaqueBlack);
  DrawOver(corner, 2, 2, source);  // only the source's top-left pixel lands
  EXPECT_EQ(corner.At(2, 2), kRed);
  EXPECT_EQ(std::count(corner.Pixels().begin(), corner.Pixels().end(), kOpaqueBlack), 8);
  DrawOver(corner, -5, 7, source);  // entirely outside
  EXPECT_EQ(std::count(corner.Pixels().begin(), corner.Pixels().end(), kOpaqueBlack), 8);
}

}  // namespace
