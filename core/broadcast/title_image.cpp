// Pictures for Shoutcast v2 servers: the station logo and track artwork,
// typed by their first bytes, and re-encoded when too large for one item.
#include <algorithm>
#include <array>

#include "core/broadcast/broadcast_title.h"
#include "core/util/wox_imageresize.h"
#include "platform/audio/bass.h"
#include "platform/audio/bass_enc.h"
#include "platform/image/bitmap.h"

namespace {

enum : std::int32_t { kJpeg = 0, kPng = 1, kBmp = 2, kGif = 3 };

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool StartsWith(std::span<const std::byte> data, std::span<const unsigned char> prefix) {
  return data.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), data.begin(),
                    [](unsigned char expected, std::byte actual) { return std::to_integer<unsigned char>(actual) == expected; });
}

// Reads `count` bytes from the stream's position; false on a short read.
bool ReadBytes(std::istream& in, std::size_t count, std::vector<std::byte>& out) {
  out.resize(count);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
  return static_cast<std::size_t>(in.gcount()) == count;
}

}  // namespace

std::int32_t CastImageType(std::span<const std::byte> head) {
  static constexpr unsigned char kBm[] = {'B', 'M'};
  static constexpr unsigned char kGifMark[] = {'G', 'I', 'F'};
  static constexpr unsigned char kJpegMark[] = {0xFF, 0xD8};
  if (StartsWith(head, kJpegMark)) return kJpeg;
  if (StartsWith(head, kPngSignature)) return kPng;
  if (StartsWith(head, kBm)) return kBmp;
  if (StartsWith(head, kGifMark)) return kGif;
  return kJpeg;
}

std::optional<std::vector<std::byte>> ResizeImageToPNG(std::span<const std::byte> image, int edge) {
  const std::optional<platform::image::Bitmap> picture = platform::image::Decode(image);
  if (!picture) return std::nullopt;
  // Height 0: fitted into the square, keeping its aspect ratio, centred on black.
  const platform::image::Bitmap square = CreateScaledBitmap(*picture, edge, 0, std::nullopt, false);
  if (square.IsEmpty()) return std::nullopt;
  // Without alpha, so that 400 x 400 of any picture stays below the size
  // that made it need re-encoding.
  return platform::image::EncodePngRgb(square);
}

bool PrepareCastImage(std::istream& image, DWORD baseType, TCastImage& out) {
  image.clear();
  image.seekg(0, std::ios::end);
  const std::streamoff end = image.tellg();
  image.seekg(0, std::ios::beg);
  if (end < 0 || !image) return false;
  const auto size = static_cast<std::uint64_t>(end);

  std::vector<std::byte> head;
  if (!ReadBytes(image, static_cast<std::size_t>(std::min<std::uint64_t>(size, 8)), head)) return false;
  std::int32_t type = CastImageType(head);
  out.data.clear();
  if (size >= kCastImageDropFrom) {
    // Not even read: too large for any server.
    type = kPng;
  } else {
    image.seekg(0, std::ios::beg);
    if (!ReadBytes(image, static_cast<std::size_t>(size), out.data)) return false;
    if (size >= kCastImageResizeFrom) {
      // A picture that cannot be re-encoded goes as it is, under its own
      // kind: marked PNG, a server would take a JPEG for a broken PNG.
      if (std::optional<std::vector<std::byte>> png = ResizeImageToPNG(out.data, kCastImageEdge)) {
        out.data = std::move(*png);
        type = kPng;
      }
    }
  }
  out.type = baseType + static_cast<DWORD>(type);
  return true;
}

bool SendCastImage(std::istream& image, DWORD baseType, HENCODE encoder) {
  TCastImage prepared;
  if (!PrepareCastImage(image, baseType, prepared)) return false;
  return BASS_Encode_CastSendMeta(encoder, prepared.type, prepared.data.data(),
                                  static_cast<DWORD>(prepared.data.size())) != FALSE;
}
