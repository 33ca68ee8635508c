#include "core/util/wox_imageresize.h"

#include <algorithm>
#include <cstdint>

using platform::image::Bitmap;
using platform::image::Pixel;

namespace {

constexpr Pixel kTransparentWhite = 0xFFFFFF;

struct Size {
  int width;
  int height;
};

// Fits the source into a square of `side`, truncating the shorter side.
Size FitIntoSquare(const Bitmap& source, int side) {
  if (source.Width() >= source.Height()) {
    return {side, static_cast<int>(static_cast<std::int64_t>(source.Height()) * side / source.Width())};
  }
  return {static_cast<int>(static_cast<std::int64_t>(source.Width()) * side / source.Height()), side};
}

bool DrawImageScaled(const Bitmap& image, Bitmap& surface, int& width, int& height) {
  if (image.IsEmpty() || width <= 0) return false;
  if (height == 0) {
    const Size fitted = FitIntoSquare(image, width);
    width = fitted.width;
    height = fitted.height;
  }
  if (width <= 0 || height <= 0) return true;  // nothing left to draw
  platform::image::DrawOver(surface, 0, 0, platform::image::ScaleSmooth(image, width, height));
  return true;
}

// The drawn area's pixels that are not white, copied to the same place.
void CopyWithoutWhite(const Bitmap& drawn, Size area, Bitmap& target) {
  for (int y = 0; y < area.height && y < target.Height(); ++y) {
    for (int x = 0; x < area.width && x < target.Width(); ++x) {
      const Pixel pixel = drawn.At(x, y);
      if (platform::image::RgbOf(pixel) != kTransparentWhite) target.At(x, y) = pixel;
    }
  }
}

}  // namespace

bool DrawImageStreamScaled(std::span<const std::byte> imageData, Bitmap& surface, int& width,
                           int& height) {
  const std::optional<Bitmap> image = platform::image::Decode(imageData);
  if (!image) return false;
  return DrawImageScaled(*image, surface, width, height);
}

Bitmap CreateScaledBitmap(const Bitmap& bitmap, int width, int height,
                          std::optional<std::span<const std::byte>> imageData, bool transparent) {
  const int targetHeight = height == 0 ? width : height;
  Bitmap result(width, targetHeight,
                transparent ? platform::image::kTransparent : platform::image::kOpaqueBlack);
  if (result.IsEmpty()) return result;

  // Draw into a surface of the target size first; the drawn size may be
  // smaller when the image was fitted into the square.
  Bitmap drawn(result.Width(), result.Height(), platform::image::kTransparent);
  int drawnWidth = width;
  int drawnHeight = height;
  const bool ok = imageData ? DrawImageStreamScaled(*imageData, drawn, drawnWidth, drawnHeight)
                            : DrawImageScaled(bitmap, drawn, drawnWidth, drawnHeight);
  if (!ok || drawnWidth <= 0 || drawnHeight <= 0) return result;

  if (transparent) {
    CopyWithoutWhite(drawn, {drawnWidth, drawnHeight}, result);
    return result;
  }
  // Whatever lies outside the drawn area of the surface is still transparent,
  // so drawing the whole surface places just the drawn area.
  int shiftX = 0;
  int shiftY = 0;
  if (drawnWidth < drawnHeight) shiftX = drawnHeight / 2 - drawnWidth / 2;
  if (drawnHeight < drawnWidth) shiftY = drawnWidth / 2 - drawnHeight / 2;
  platform::image::DrawOver(result, shiftX, shiftY, drawn);
  return result;
}
