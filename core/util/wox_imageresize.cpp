#include "core/util/wox_imageresize.h"

#include <QPainter>

namespace {

constexpr QRgb kTransparentWhite = 0xFFFFFF;

// Fits the source into a square of `side`, truncating the shorter side.
QSize FitIntoSquare(const QSize& source, int side) {
  if (source.width() >= source.height()) {
    return {side, static_cast<int>(static_cast<qint64>(source.height()) * side / source.width())};
  }
  return {static_cast<int>(static_cast<qint64>(source.width()) * side / source.height()), side};
}

bool DrawImageScaled(const QImage& image, QPainter& painter, int& width, int& height) {
  if (image.isNull() || width <= 0) return false;
  if (height == 0) {
    const QSize fitted = FitIntoSquare(image.size(), width);
    width = fitted.width();
    height = fitted.height();
  }
  if (width <= 0 || height <= 0) return true;  // nothing left to draw
  // Qt's smooth scaling filters over the source pixels and clamps at the
  // edges, so the borders keep their colour instead of fading out.
  const QImage scaled =
      image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  painter.drawImage(QPoint(0, 0), scaled);
  return true;
}

}  // namespace

bool DrawImageStreamScaled(const QByteArray& imageData, QPainter& painter, int& width,
                           int& height) {
  QImage image;
  if (!image.loadFromData(imageData)) return false;
  return DrawImageScaled(image, painter, width, height);
}

QImage CreateScaledBitmap(const QImage& bitmap, int width, int height,
                          const QByteArray* imageData, bool transparent) {
  const int targetHeight = height == 0 ? width : height;
  QImage result(qMax(width, 0), qMax(targetHeight, 0), QImage::Format_ARGB32);
  if (result.isNull()) return result;
  result.fill(transparent ? Qt::transparent : Qt::black);

  // Draw into a surface of the target size first; the drawn size may be
  // smaller when the image was fitted into the square.
  QImage drawn(result.size(), QImage::Format_ARGB32);
  drawn.fill(Qt::transparent);
  int drawnWidth = width;
  int drawnHeight = height;
  bool ok = false;
  {
    QPainter painter(&drawn);
    ok = imageData ? DrawImageStreamScaled(*imageData, painter, drawnWidth, drawnHeight)
                   : DrawImageScaled(bitmap, painter, drawnWidth, drawnHeight);
  }
  if (!ok || drawnWidth <= 0 || drawnHeight <= 0) return result;

  if (transparent) {
    for (int y = 0; y < drawnHeight && y < result.height(); ++y) {
      const auto* from = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
      auto* to = reinterpret_cast<QRgb*>(result.scanLine(y));
      for (int x = 0; x < drawnWidth && x < result.width(); ++x) {
        if ((from[x] & 0xFFFFFF) != kTransparentWhite) to[x] = from[x];
      }
    }
    return result;
  }

  QPoint shift(0, 0);
  if (drawnWidth < drawnHeight) shift.setX(drawnHeight / 2 - drawnWidth / 2);
  if (drawnHeight < drawnWidth) shift.setY(drawnWidth / 2 - drawnHeight / 2);
  QPainter painter(&result);
  painter.drawImage(shift, drawn, QRect(0, 0, drawnWidth, drawnHeight));
  return result;
}
