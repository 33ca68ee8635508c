#include "platform/image/bitmap.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform::image {

namespace {

// Qt's 32-bit ARGB format has the same pixel layout as Pixel.
constexpr QImage::Format kQtFormat = QImage::Format_ARGB32;

// A QImage that reads the bitmap's pixels in place; valid while the bitmap is.
QImage ViewOf(const Bitmap& bitmap) {
  const auto pixels = bitmap.Pixels();
  return QImage(reinterpret_cast<const uchar*>(pixels.data()), bitmap.Width(), bitmap.Height(),
                static_cast<qsizetype>(bitmap.Width()) * sizeof(Pixel), kQtFormat);
}

Bitmap FromQImage(const QImage& image) {
  if (image.isNull()) return {};
  const QImage argb = image.convertToFormat(kQtFormat);
  Bitmap bitmap(argb.width(), argb.height());
  if (bitmap.IsEmpty()) return bitmap;
  const std::size_t rowBytes = static_cast<std::size_t>(argb.width()) * sizeof(Pixel);
  auto pixels = bitmap.Pixels();
  for (int y = 0; y < argb.height(); ++y) {
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(argb.width()),
                argb.constScanLine(y), rowBytes);
  }
  return bitmap;
}

// One channel of "source over target" on non-premultiplied values; the
// weights are alpha x 255, so that nothing is rounded before the division.
std::uint32_t BlendChannel(std::uint32_t source, std::uint32_t target, std::uint32_t sourceWeight,
                           std::uint32_t targetWeight, std::uint32_t total) {
  return (source * sourceWeight + target * targetWeight + total / 2) / total;
}

Pixel SourceOver(Pixel source, Pixel target) {
  const std::uint32_t sourceAlpha = AlphaOf(source);
  if (sourceAlpha == 255) return source;
  if (sourceAlpha == 0) return target;
  const std::uint32_t sourceWeight = sourceAlpha * 255;
  const std::uint32_t targetWeight = AlphaOf(target) * (255 - sourceAlpha);
  const std::uint32_t total = sourceWeight + targetWeight;
  Pixel result = ((total + 127) / 255) << 24;
  for (const int shift : {16, 8, 0}) {
    const std::uint32_t channel = BlendChannel((source >> shift) & 0xFF, (target >> shift) & 0xFF,
                                               sourceWeight, targetWeight, total);
    result |= channel << shift;
  }
  return result;
}

}  // namespace

Bitmap::Bitmap(int width, int height, Pixel fill) {
  if (width <= 0 || height <= 0) return;
  width_ = width;
  height_ = height;
  pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill);
}

std::optional<Bitmap> Decode(std::span<const std::byte> data) {
  if (data.empty() || data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(data.data()),
                          static_cast<int>(data.size()))) {
    return std::nullopt;
  }
  Bitmap bitmap = FromQImage(image);
  if (bitmap.IsEmpty()) return std::nullopt;
  return bitmap;
}

Bitmap ScaleSmooth(const Bitmap& source, int width, int height) {
  if (source.IsEmpty() || width <= 0 || height <= 0) return {};
  return FromQImage(
      ViewOf(source).scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

namespace {

std::optional<std::vector<std::byte>> SavePng(const QImage& image) {
  QByteArray png;
  QBuffer buffer(&png);
  if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(png.constData());
  return std::vector<std::byte>(bytes, bytes + png.size());
}

}  // namespace

std::optional<std::vector<std::byte>> EncodePng(const Bitmap& bitmap) {
  if (bitmap.IsEmpty()) return std::nullopt;
  return SavePng(ViewOf(bitmap));
}

std::optional<std::vector<std::byte>> EncodePngRgb(const Bitmap& bitmap) {
  if (bitmap.IsEmpty()) return std::nullopt;
  // RGB32 reads the same words with the alpha byte ignored; RGB888 makes the
  // writer store three bytes a pixel.
  const QImage view(reinterpret_cast<const uchar*>(bitmap.Pixels().data()), bitmap.Width(), bitmap.Height(),
                    static_cast<qsizetype>(bitmap.Width()) * sizeof(Pixel), QImage::Format_RGB32);
  return SavePng(view.convertToFormat(QImage::Format_RGB888));
}

void DrawOver(Bitmap& target, int x, int y, const Bitmap& source) {
  const int firstX = std::max(x, 0);
  const int firstY = std::max(y, 0);
  const int endX = std::min(target.Width(), x + source.Width());
  const int endY = std::min(target.Height(), y + source.Height());
  for (int ty = firstY; ty < endY; ++ty) {
    for (int tx = firstX; tx < endX; ++tx) {
      target.At(tx, ty) = SourceOver(source.At(tx - x, ty - y), target.At(tx, ty));
    }
  }
}

}  // namespace platform::image
