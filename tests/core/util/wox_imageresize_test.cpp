/*
 * Scales small generated images and compares single pixels and sizes of the result with exact
 * values. The helpers build one- or two-coloured bitmaps and encode them as PNG, so the stream
 * path and the bitmap path can be tested with the same pictures. DrawImageStreamScaled draws onto
 * a surface the caller supplies and reports the size it used through its width and height
 * arguments. CreateScaledBitmap returns a new bitmap with either a black or a transparent
 * background. In both, a height of 0 asks for a fit into a square that keeps the aspect ratio.
 */
#include "core/util/wox_imageresize.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using platform::image::Bitmap;
using platform::image::Pixel;

// Pixels are written as alpha, red, green, blue from the top byte down, so kNone differs from
// kBlack in its alpha alone.
constexpr Pixel kBlack = 0xFF000000;
constexpr Pixel kWhite = 0xFFFFFFFF;
constexpr Pixel kRed = 0xFFFF0000;
constexpr Pixel kBlue = 0xFF0000FF;
constexpr Pixel kNone = 0x00000000;

// A bitmap of the given size, one colour on its left half and another on the right.
Bitmap MakeBitmap(int width, int height, Pixel left, Pixel right) {
  // Fills everything with the right colour first and then overwrites the columns below width / 2.
  // With an odd width the middle column therefore keeps the right colour.
  Bitmap bitmap(width, height, right);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width / 2; ++x) bitmap.At(x, y) = left;
  }
  return bitmap;
}

// The same as a PNG file.
std::vector<std::byte> MakePng(int width, int height, Pixel left, Pixel right) {
  std::optional<std::vector<std::byte>> png =
      platform::image::EncodePng(MakeBitmap(width, height, left, right));
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed encode is recorded
  // here and an empty vector goes on to the caller.
  EXPECT_TRUE(png);
  return png.value_or(std::vector<std::byte>{});
}

// The view leaves out the literal's terminating zero, and the span refers to the text without
// copying it.
std::span<const std::byte> BytesOf(std::string_view text) { return std::as_bytes(std::span(text)); }

TEST(ImageResizeTest, FitIntoSquareKeepsAspectAndTruncates) {
  const struct {
    int imageWidth, imageHeight, side;
    int usedWidth, usedHeight;
  } cases[] = {
      {40, 20, 10, 10, 5}, {20, 40, 10, 5, 10}, {3, 2, 10, 10, 6},  // 6.67 truncated
      {30, 7, 10, 10, 2},  {16, 16, 32, 32, 32}, {7, 30, 10, 2, 10},
  };
  for (const auto& c : cases) {
    const std::vector<std::byte> png = MakePng(c.imageWidth, c.imageHeight, kRed, kRed);
    Bitmap surface(c.side, c.side, kNone);
    // Both are in and out arguments: width goes in as the side of the square, height as 0, and the
    // used size comes back. For 30 x 7 into 10 the height is 10 * 7 / 30 = 2.33, cut to 2. The 16
    // x 16 case shows that small images are enlarged.
    int width = c.side;
    int height = 0;
    ASSERT_TRUE(DrawImageStreamScaled(png, surface, width, height));
    EXPECT_EQ(width, c.usedWidth) << c.imageWidth << "x" << c.imageHeight;
    EXPECT_EQ(height, c.usedHeight) << c.imageWidth << "x" << c.imageHeight;
    // Drawn at (0, 0) over exactly the size used.
    EXPECT_EQ(surface.At(0, 0), kRed);
    EXPECT_EQ(surface.At(c.usedWidth - 1, c.usedHeight - 1), kRed);
    // The first column and row past the image must be untouched, which catches a draw that is one
    // pixel too large.
    if (c.usedWidth < c.side) {
      EXPECT_EQ(surface.At(c.usedWidth, 0), kNone);
    }
    if (c.usedHeight < c.side) {
      EXPECT_EQ(surface.At(0, c.usedHeight), kNone);
    }
  }
}

TEST(ImageResizeTest, GivenSizeStretchesAndUndecodableDataDrawsNothing) {
  Bitmap surface(8, 8, kNone);
  int width = 8;
  int height = 8;
  // With both sizes given the 2:1 image is squeezed into 8 x 8 without regard to its aspect ratio.
  ASSERT_TRUE(DrawImageStreamScaled(MakePng(40, 20, kRed, kBlue), surface, width, height));
  EXPECT_EQ(width, 8);
  EXPECT_EQ(height, 8);
  // A copy taken before the failing calls, so that the comparison below proves they changed no
  // pixel.
  const Bitmap drawn = surface;
  EXPECT_FALSE(DrawImageStreamScaled(BytesOf("not an image"), surface, width, height));
  EXPECT_FALSE(DrawImageStreamScaled({}, surface, width, height));
  EXPECT_EQ(surface, drawn);
  EXPECT_EQ(surface.At(0, 7), kRed);
  EXPECT_EQ(surface.At(7, 0), kBlue);
}

TEST(ImageResizeTest, SquareBitmapIsCentredOnBlack) {
  const struct {
    int imageWidth, imageHeight;
    int firstX, firstY, lastX, lastY;  // the drawn area inside the 10 x 10 bitmap
  } cases[] = {
      {40, 20, 0, 3, 9, 7},  // 10 x 5, shifted down by 10/2 - 5/2 = 3
      {20, 40, 3, 0, 7, 9},  // 5 x 10, shifted right by 3
      {30, 30, 0, 0, 9, 9},  // square: no shift
  };
  for (const auto& c : cases) {
    const Bitmap source = MakeBitmap(c.imageWidth, c.imageHeight, kRed, kRed);
    // For the 20 x 40 source the used size is 5 x 10 and the shift is 10/2 - 5/2 = 5 - 2 = 3, so
    // columns 3 to 7 are red. Three black columns remain on the left and two on the right.
    const Bitmap result = CreateScaledBitmap(source, 10, 0, std::nullopt, false);
    ASSERT_EQ(result.Width(), 10);
    ASSERT_EQ(result.Height(), 10);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        const bool inside = x >= c.firstX && x <= c.lastX && y >= c.firstY && y <= c.lastY;
        EXPECT_EQ(result.At(x, y), inside ? kRed : kBlack)
            << c.imageWidth << "x" << c.imageHeight << " at " << x << "," << y;
      }
    }
  }
}

TEST(ImageResizeTest, TransparentBitmapDropsWhite) {
  // Left half white, right half blue, scaled to 16 x 8 exactly.
  const Bitmap result = CreateScaledBitmap(MakeBitmap(32, 16, kWhite, kBlue), 16, 8, std::nullopt, true);
  ASSERT_EQ(result.Width(), 16);
  ASSERT_EQ(result.Height(), 8);
  EXPECT_EQ(result.At(0, 0), kNone);
  // The points at columns 5 and 12 keep clear of the seam at column 8, where scaling may mix the
  // two colours.
  EXPECT_EQ(result.At(5, 4), kNone);
  EXPECT_EQ(result.At(12, 4), kBlue);
  EXPECT_EQ(result.At(15, 7), kBlue);

  // Fitted into the square: copied to (0, 0), the rest stays transparent.
  const Bitmap square = CreateScaledBitmap(MakeBitmap(40, 20, kRed, kRed), 10, 0, std::nullopt, true);
  EXPECT_EQ(square.At(0, 0), kRed);
  EXPECT_EQ(square.At(9, 4), kRed);
  // The transparent variant does not centre: the 10 x 5 image fills rows 0 to 4, and row 5 is
  // already empty.
  EXPECT_EQ(square.At(0, 5), kNone);
  EXPECT_EQ(square.At(9, 9), kNone);
}

TEST(ImageResizeTest, HalfTransparentImageBlendsWithTheBlackBackground) {
  const Bitmap result =
      CreateScaledBitmap(MakeBitmap(4, 4, 0x80FFFFFF, 0x80FFFFFF), 4, 4, std::nullopt, false);
  // White at alpha 0x80 over black gives 255 * 128 / 255 = 128, or 0x80, in each colour, and the
  // result is opaque.
  EXPECT_EQ(result.At(0, 0), 0xFF808080u);
  EXPECT_EQ(result.At(3, 3), 0xFF808080u);
}

TEST(ImageResizeTest, StreamTakesPrecedenceAndBadDataLeavesTheBackground) {
  const Bitmap bitmap = MakeBitmap(4, 4, kRed, kRed);
  const std::vector<std::byte> bluePng = MakePng(4, 4, kBlue, kBlue);
  const Bitmap fromStream = CreateScaledBitmap(bitmap, 6, 6, bluePng, false);
  EXPECT_EQ(fromStream.At(3, 3), kBlue);

  for (bool transparent : {false, true}) {
    // The valid red bitmap is passed along with the broken stream, yet no red may appear: a stream
    // that fails to decode does not fall back to the bitmap.
    const Bitmap result = CreateScaledBitmap(bitmap, 6, 0, BytesOf("\x89PNG broken"), transparent);
    ASSERT_EQ(result.Width(), 6);
    ASSERT_EQ(result.Height(), 6);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(result.At(x, y), transparent ? kNone : kBlack) << x << "," << y;
      }
    }
  }
  // A size of 0 x 0 yields an empty bitmap rather than an error.
  EXPECT_TRUE(CreateScaledBitmap(Bitmap(), 0, 0, std::nullopt, false).IsEmpty());
}

}  // namespace
