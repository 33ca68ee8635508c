#include "platform/image/bitmap.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cmath>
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

// Converted a row at a time: Qt converts a large picture as a whole on a
// thread pool of its own (see ScaleSmooth).
Bitmap FromQImage(const QImage& image) {
  if (image.isNull()) return {};
  Bitmap bitmap(image.width(), image.height());
  if (bitmap.IsEmpty()) return bitmap;
  const std::size_t rowBytes = static_cast<std::size_t>(image.width()) * sizeof(Pixel);
  auto pixels = bitmap.Pixels();
  for (int y = 0; y < image.height(); ++y) {
    QImage row(image.constScanLine(y), image.width(), 1, image.bytesPerLine(), image.format());
    row.setColorTable(image.colorTable());
    const QImage argb = row.convertToFormat(kQtFormat);
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width()),
                argb.constScanLine(0), rowBytes);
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

namespace {

// The source pixels one target pixel along an axis is made of: from `first`
// on, with their weights (summing to 1).
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

// Shrinking averages the source pixels a target pixel covers, by how much of
// each it covers; enlarging interpolates linearly between the two nearest
// source pixels. Beyond the edges the edge pixel repeats, so borders keep
// their colour.
std::vector<Taps> AxisTaps(int sourceSize, int targetSize) {
  std::vector<Taps> taps(static_cast<std::size_t>(targetSize));
  const double scale = static_cast<double>(sourceSize) / targetSize;
  for (int t = 0; t < targetSize; ++t) {
    Taps& tap = taps[static_cast<std::size_t>(t)];
    if (scale > 1.0) {
      const double from = t * scale;
      const double to = std::min((t + 1) * scale, static_cast<double>(sourceSize));
      tap.first = static_cast<int>(from);
      for (int s = tap.first; s < to; ++s) {
        tap.weights.push_back((std::min(to, s + 1.0) - std::max(from, static_cast<double>(s))) / (to - from));
      }
    } else {
      const double centre = std::clamp((t + 0.5) * scale - 0.5, 0.0, sourceSize - 1.0);
      tap.first = static_cast<int>(centre);
      const double fraction = centre - tap.first;
      tap.weights.push_back(1.0 - fraction);
      if (tap.first + 1 < sourceSize) tap.weights.push_back(fraction);
    }
  }
  return taps;
}

// A pixel with its colour multiplied by its alpha, so that transparent
// pixels lend no colour to their neighbours.
struct Premultiplied {
  double a = 0, r = 0, g = 0, b = 0;
};

Premultiplied Premultiply(Pixel pixel) {
  const double a = AlphaOf(pixel) / 255.0;
  return {a, ((pixel >> 16) & 0xFF) * a, ((pixel >> 8) & 0xFF) * a, (pixel & 0xFF) * a};
}

Pixel Unpremultiply(const Premultiplied& p) {
  if (p.a <= 0.0) return kTransparent;
  const auto channel = [](double value) {
    return static_cast<Pixel>(std::nearbyint(std::clamp(value, 0.0, 255.0)));
  };
  return channel(p.a * 255.0) << 24 | channel(p.r / p.a) << 16 | channel(p.g / p.a) << 8 | channel(p.b / p.a);
}

void AddWeighted(Premultiplied& sum, const Premultiplied& p, double weight) {
  sum.a += p.a * weight;
  sum.r += p.r * weight;
  sum.g += p.g * weight;
  sum.b += p.b * weight;
}

}  // namespace

// Done here rather than by Qt, whose smooth scaling of a large picture is
// spread over a thread pool of its own: the streaming engine's threads scale
// station logos, and their work stays on the thread that asked for it.
Bitmap ScaleSmooth(const Bitmap& source, int width, int height) {
  if (source.IsEmpty() || width <= 0 || height <= 0) return {};
  const std::vector<Taps> across = AxisTaps(source.Width(), width);
  const std::vector<Taps> down = AxisTaps(source.Height(), height);
  // Rows first: every source row resampled to the target width.
  std::vector<Premultiplied> rows(static_cast<std::size_t>(width) * static_cast<std::size_t>(source.Height()));
  for (int y = 0; y < source.Height(); ++y) {
    for (int x = 0; x < width; ++x) {
      const Taps& tap = across[static_cast<std::size_t>(x)];
      Premultiplied sum;
      for (std::size_t i = 0; i < tap.weights.size(); ++i) {
        AddWeighted(sum, Premultiply(source.At(tap.first + static_cast<int>(i), y)), tap.weights[i]);
      }
      rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = sum;
    }
  }
  Bitmap target(width, height);
  for (int y = 0; y < height; ++y) {
    const Taps& tap = down[static_cast<std::size_t>(y)];
    for (int x = 0; x < width; ++x) {
      Premultiplied sum;
      for (std::size_t i = 0; i < tap.weights.size(); ++i) {
        const std::size_t row = static_cast<std::size_t>(tap.first) + i;
        AddWeighted(sum, rows[row * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)], tap.weights[i]);
      }
      target.At(x, y) = Unpremultiply(sum);
    }
  }
  return target;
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
  // Filled here rather than converted by Qt (see FromQImage); RGB888 makes
  // the writer store three bytes a pixel.
  QImage rgb(bitmap.Width(), bitmap.Height(), QImage::Format_RGB888);
  if (rgb.isNull()) return std::nullopt;
  for (int y = 0; y < bitmap.Height(); ++y) {
    uchar* line = rgb.scanLine(y);
    for (int x = 0; x < bitmap.Width(); ++x) {
      const Pixel pixel = bitmap.At(x, y);
      *line++ = static_cast<uchar>(pixel >> 16);
      *line++ = static_cast<uchar>(pixel >> 8);
      *line++ = static_cast<uchar>(pixel);
    }
  }
  return SavePng(rgb);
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
