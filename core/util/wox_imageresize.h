#pragma once
// Image scaling for station logos and button glyphs. The bitmaps are plain
// pixels in memory; a bitmap passed to be drawn on stands for the surface.
#include <cstddef>
#include <optional>
#include <span>

#include "platform/image/bitmap.h"

// Decodes the image data and draws the whole image, smoothly scaled, over
// `surface` into the rectangle at (0, 0) of width x height. With a height of 0
// the image is fitted into a square of the given width, keeping its aspect
// ratio: the longer side becomes the width given, the other side is truncated
// to whole pixels; width and height then hold the size used. Returns false,
// drawing nothing, when the data is no image that can be decoded.
bool DrawImageStreamScaled(std::span<const std::byte> imageData, platform::image::Bitmap& surface,
                           int& width, int& height);

// A new bitmap of width x height (height 0: a square of width) holding the
// image of imageData when given, else of bitmap, scaled as above.
// Not transparent: a black background with the scaled image drawn over it,
// centred when it was fitted into the square. Transparent: a transparent
// background, and the scaled image copied to (0, 0) with its white (0xFFFFFF)
// pixels left transparent. An image that cannot be decoded leaves the
// background alone.
platform::image::Bitmap CreateScaledBitmap(const platform::image::Bitmap& bitmap, int width,
                                           int height,
                                           std::optional<std::span<const std::byte>> imageData,
                                           bool transparent);
