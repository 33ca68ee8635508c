#include "core/util/wox_imageresize.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>

namespace {

// A PNG of the given size, one colour on its left half and another on the right.
QByteArray MakePng(int width, int height, QColor left, QColor right) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(right);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width / 2; ++x) image.setPixelColor(x, y, left);
  }
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, "PNG"));
  return png;
}

QImage Decode(const QByteArray& png) { return QImage::fromData(png); }

bool IsColour(const QImage& image, int x, int y, QRgb argb) { return image.pixel(x, y) == argb; }

constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kBlue = 0xFF0000FF;
constexpr QRgb kNone = 0x00000000;

TEST(ImageResizeTest, FitIntoSquareKeepsAspectAndTruncates) {
  const struct {
    int imageWidth, imageHeight, side;
    int usedWidth, usedHeight;
  } cases[] = {
      {40, 20, 10, 10, 5}, {20, 40, 10, 5, 10}, {3, 2, 10, 10, 6},  // 6.67 truncated
      {30, 7, 10, 10, 2},  {16, 16, 32, 32, 32}, {7, 30, 10, 2, 10},
  };
  for (const auto& c : cases) {
    const QByteArray png = MakePng(c.imageWidth, c.imageHeight, Qt::red, Qt::red);
    QImage surface(c.side, c.side, QImage::Format_ARGB32);
    surface.fill(Qt::transparent);
    QPainter painter(&surface);
    int width = c.side;
    int height = 0;
    ASSERT_TRUE(DrawImageStreamScaled(png, painter, width, height));
    EXPECT_EQ(width, c.usedWidth) << c.imageWidth << "x" << c.imageHeight;
    EXPECT_EQ(height, c.usedHeight) << c.imageWidth << "x" << c.imageHeight;
    painter.end();
    // Drawn at (0, 0) over exactly the size used.
    EXPECT_TRUE(IsColour(surface, 0, 0, kRed));
    EXPECT_TRUE(IsColour(surface, c.usedWidth - 1, c.usedHeight - 1, kRed));
    if (c.usedWidth < c.side) {
      EXPECT_TRUE(IsColour(surface, c.usedWidth, 0, kNone));
    }
    if (c.usedHeight < c.side) {
      EXPECT_TRUE(IsColour(surface, 0, c.usedHeight, kNone));
    }
  }
}

TEST(ImageResizeTest, GivenSizeStretchesAndUndecodableDataDrawsNothing) {
  QImage surface(8, 8, QImage::Format_ARGB32);
  surface.fill(Qt::transparent);
  QPainter painter(&surface);
  int width = 8;
  int height = 8;
  ASSERT_TRUE(DrawImageStreamScaled(MakePng(40, 20, Qt::red, Qt::blue), painter, width, height));
  EXPECT_EQ(width, 8);
  EXPECT_EQ(height, 8);
  EXPECT_FALSE(DrawImageStreamScaled(QByteArray("not an image"), painter, width, height));
  EXPECT_FALSE(DrawImageStreamScaled(QByteArray(), painter, width, height));
  painter.end();
  EXPECT_TRUE(IsColour(surface, 0, 7, kRed));
  EXPECT_TRUE(IsColour(surface, 7, 0, kBlue));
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
    const QImage source = Decode(MakePng(c.imageWidth, c.imageHeight, Qt::red, Qt::red));
    const QImage result = CreateScaledBitmap(source, 10, 0, nullptr, false);
    ASSERT_EQ(result.size(), QSize(10, 10));
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 10; ++x) {
        const bool inside = x >= c.firstX && x <= c.lastX && y >= c.firstY && y <= c.lastY;
        EXPECT_TRUE(IsColour(result, x, y, inside ? kRed : kBlack))
            << c.imageWidth << "x" << c.imageHeight << " at " << x << "," << y;
      }
    }
  }
}

TEST(ImageResizeTest, TransparentBitmapDropsWhite) {
  // Left half white, right half blue, scaled to 16 x 8 exactly.
  const QImage source = Decode(MakePng(32, 16, Qt::white, Qt::blue));
  const QImage result = CreateScaledBitmap(source, 16, 8, nullptr, true);
  ASSERT_EQ(result.size(), QSize(16, 8));
  EXPECT_TRUE(IsColour(result, 0, 0, kNone));
  EXPECT_TRUE(IsColour(result, 5, 4, kNone));
  EXPECT_TRUE(IsColour(result, 12, 4, kBlue));
  EXPECT_TRUE(IsColour(result, 15, 7, kBlue));

  // Fitted into the square: copied to (0, 0), the rest stays transparent.
  const QImage square = CreateScaledBitmap(Decode(MakePng(40, 20, Qt::red, Qt::red)), 10, 0,
                                           nullptr, true);
  EXPECT_TRUE(IsColour(square, 0, 0, kRed));
  EXPECT_TRUE(IsColour(square, 9, 4, kRed));
  EXPECT_TRUE(IsColour(square, 0, 5, kNone));
  EXPECT_TRUE(IsColour(square, 9, 9, kNone));
}

TEST(ImageResizeTest, StreamTakesPrecedenceAndBadDataLeavesTheBackground) {
  const QImage bitmap = Decode(MakePng(4, 4, Qt::red, Qt::red));
  const QByteArray bluePng = MakePng(4, 4, Qt::blue, Qt::blue);
  const QImage fromStream = CreateScaledBitmap(bitmap, 6, 6, &bluePng, false);
  EXPECT_TRUE(IsColour(fromStream, 3, 3, kBlue));

  const QByteArray garbage("\x89PNG broken");
  for (bool transparent : {false, true}) {
    const QImage result = CreateScaledBitmap(bitmap, 6, 0, &garbage, transparent);
    ASSERT_EQ(result.size(), QSize(6, 6));
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 6; ++x) {
        EXPECT_TRUE(IsColour(result, x, y, transparent ? kNone : kBlack)) << x << "," << y;
      }
    }
  }
  EXPECT_TRUE(CreateScaledBitmap(QImage(), 0, 0, nullptr, false).isNull());
}

}  // namespace
