#pragma once
// Bitmaps in memory, and the image files they are read from and written to:
// decoding PNG, JPEG, BMP and GIF data, smooth scaling, PNG encoding. Needs no
// windowing system and no graphical application, so the streaming engine can
// scale a station logo as well as a window can scale a button glyph.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::image {

// 0xAARRGGBB, not premultiplied: alpha 0 is fully transparent.
using Pixel = std::uint32_t;

inline constexpr Pixel kTransparent = 0x00000000;
inline constexpr Pixel kOpaqueBlack = 0xFF000000;

constexpr std::uint32_t AlphaOf(Pixel pixel) { return pixel >> 24; }
constexpr Pixel RgbOf(Pixel pixel) { return pixel & 0x00FFFFFF; }

class Bitmap {
 public:
  Bitmap() = default;
  // A bitmap of width x height pixels of one colour; a size of 0 or below in
  // either direction gives an empty bitmap.
  Bitmap(int width, int height, Pixel fill = kTransparent);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool IsEmpty() const { return width_ == 0; }

  // (x, y) must lie inside the bitmap.
  Pixel At(int x, int y) const { return pixels_[Index(x, y)]; }
  Pixel& At(int x, int y) { return pixels_[Index(x, y)]; }

  // Row by row from the top, Width() pixels each.
  std::span<const Pixel> Pixels() const { return pixels_; }
  std::span<Pixel> Pixels() { return pixels_; }

  bool operator==(const Bitmap&) const = default;

 private:
  std::size_t Index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }

  int width_ = 0;
  int height_ = 0;
  std::vector<Pixel> pixels_;
};

// The (first) image of PNG, JPEG, BMP or GIF file data; nothing for data that
// is no image of these kinds or is damaged.
std::optional<Bitmap> Decode(std::span<const std::byte> data);

// The bitmap resampled to width x height (the aspect ratio is not kept) with a
// filter over the source pixels that clamps at the edges, so that the borders
// keep their colour. A size of 0 or below, or an empty source, gives an
// empty bitmap.
Bitmap ScaleSmooth(const Bitmap& source, int width, int height);

// The bitmap as PNG file data, with its alpha channel; nothing for an empty
// bitmap or when encoding fails.
std::optional<std::vector<std::byte>> EncodePng(const Bitmap& bitmap);
// The bitmap as PNG file data of 8-bit RGB without an alpha channel (the
// colour of each pixel as it is, its alpha ignored): three bytes a pixel at
// most, where RGBA takes four. Nothing for an empty bitmap or when encoding
// fails.
std::optional<std::vector<std::byte>> EncodePngRgb(const Bitmap& bitmap);

// Draws `source` with its top-left corner at (x, y) over `target`, blending
// by the source's alpha (source over target); what falls outside the target
// is cut off.
void DrawOver(Bitmap& target, int x, int y, const Bitmap& source);

}  // namespace platform::image
