// The encoder program and content type of each output format.
#include <charconv>
#include <string_view>

#include "core/broadcast/broadcast_engine.h"
#include "platform/os/ascii.h"

using namespace broadcast_engine;

namespace {

// The program part of a built-in format's command line. A folder with blanks
// is quoted so that the line still splits into the right program.
std::string ProgramPart(const std::string& programFolder, const char* program) {
  // The folder must already end in a separator, since "Plugins/" is appended to it directly.
  std::string path = programFolder + "Plugins/" + program;
  if (path.find_first_of(" \t") != std::string::npos) return "\"" + path + "\"";
  return path;
}

// Replaces every occurrence of `placeholder` (letter case ignored). The case
// is folded for ASCII letters alone, never by the user's locale: under Turkish
// rules "I" is no capital "i".
void ReplaceIgnoringCase(std::string& text, std::string_view placeholder, const std::string& value) {
  std::size_t pos = 0;
  // Adding on the left keeps the unsigned arithmetic from wrapping when the text is shorter than
  // the placeholder; the loop then simply never runs.
  while (pos + placeholder.size() <= text.size()) {
    if (!platform::os::StartsWithNoCase(std::string_view(text).substr(pos), placeholder)) {
      ++pos;
      continue;
    }
    text.replace(pos, placeholder.size(), value);
    // Skips past the inserted value, so text that came from a replacement is never searched again.
    pos += value.size();
  }
}

// The cutoff follows the bit rate alone, while the profile also depends on the channels: 56 kbit/s
// stereo gets aac_he_v2 and no cutoff, 56 mono gets aac_he, and 96 stereo gets aac_he with an
// 18000 Hz cutoff. Version 2 codes stereo parametrically, so it is chosen only for two channels.
std::string AacPlusCodecOptions(std::int32_t bitrate, std::int32_t channels) {
  std::string options = " -c:a libfdk_aac";
  if (bitrate >= 128) {
    options += " -cutoff 20000";
  } else if (bitrate >= 80) {
    options += " -cutoff 18000";
  }
  options += (bitrate <= 56 && channels == 2) ? " -profile:a aac_he_v2" : " -profile:a aac_he";
  return options;
}

}  // namespace

// Gives one decimal with a point whatever the locale, as std::to_chars ignores it: 44100 becomes
// "44.1" and 48000 becomes "48.0".
std::string FormatKHz(std::int32_t hz) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, hz / 1000.0, std::chars_format::fixed, 1);
  return std::string(buffer, result.ptr);
}

// This count must agree with the raw input that BuildEncoderCommand describes to the encoder. The
// AAC and FLAC lines pass on the output's own channel count, whereas the MP3, Ogg and Opus lines
// always read stereo and let the encoder downmix for mono.
std::int32_t OutputMixerChannels(const TBroadcastOutput& output) {
  if (output.IsWMA()) return output.iChannels();
  switch (output.iFormat()) {
    case ofAAC:
    case ofAACPlus:
    case ofFLAC:
    case ofWMA:
      return output.iChannels();
    default:
      return 2;
  }
}

TEncoderCommand BuildEncoderCommand(const TBroadcastOutput& output, const TBroadcastSettings& settings,
                                    const std::string& programFolder) {
  TEncoderCommand command;
  const std::int32_t rate = output.iSampleRate();
  const std::int32_t bitrate = output.iBitrate();
  const std::int32_t channels = output.iChannels();
  const bool mono = channels == 1;
  switch (output.iFormat()) {
    case ofMP3:
      // The raw input is stereo even for a mono output, so "-a" downmixes it and "-m m" encodes a
      // single channel. Input and output rates are the same, both in kHz.
      command.CommandLine = ProgramPart(programFolder, "lame.exe") +
                            Fmt(" %s-r -s %s %s -b %d --resample %s - -", mono ? "-m m -a " : "",
                                FormatKHz(rate).c_str(), settings.EncLame().c_str(), bitrate, FormatKHz(rate).c_str());
      command.ContentType = "audio/mpeg";
      break;
    case ofOGG:
      command.CommandLine =
          ProgramPart(programFolder, "oggenc2.exe") +
          Fmt(" -Q %s--ignorelength -r --raw-rate=%d --raw-chan=2 --raw-bits=16 -b %d -", mono ? "--downmix " : "",
              rate, bitrate);
      command.ContentType = "audio/ogg";
      break;
    case ofAAC:
    case ofAACPlus: {
      const bool plus = output.iFormat() == ofAACPlus;
      const std::string codec = plus ? AacPlusCodecOptions(bitrate, channels) : " -c:a aac";
      command.CommandLine = ProgramPart(programFolder, "ffmpeg.exe") +
                            Fmt(" -loglevel -8 -f s16le -ac %d -ar %d -i - -f adts -b:a %dk %s -", channels, rate,
                                bitrate, codec.c_str());
      command.ContentType = plus ? "audio/aacp" : "audio/aac";
      break;
    }
    // The bit rate plays no part here, as the compression is lossless. "--ogg" wraps the stream in
    // Ogg, hence the content type.
    case ofFLAC:
      command.CommandLine = ProgramPart(programFolder, "flac.exe") +
                            Fmt(" -s -c -8 --channels=%d --bps=16 --sample-rate=%d --force-raw-format --sign=signed "
                                "--endian=little --ogg -",
                                channels, rate);
      command.ContentType = "audio/ogg";
      break;
    case ofOPUS:
      command.CommandLine = ProgramPart(programFolder, "opusenc.exe") +
                            Fmt(" %s --bitrate %d --raw --raw-bits=16 --raw-rate=%d --raw-chan=2 --ignorelength "
                                "--raw-endianness 0 - -",
                                mono ? "--downmix-mono" : "", bitrate, rate);
      command.ContentType = "audio/ogg";
      break;
    case ofWMA:
      break;  // no command line: the Windows Media encoder is opened by the connection thread
    default: {
      // Custom formats are numbered upwards from kFirstCustomFormat, so kFirstCustomFormat + 2
      // selects the entry at index 2.
      const std::int32_t custom = output.iFormat() - kFirstCustomFormat;
      const auto& encoders = settings.CustomEncoders();
      // The sign is tested before the cast, which would turn a negative index into a huge one. A
      // format without an entry returns the command with neither field filled in.
      if (custom < 0 || static_cast<std::size_t>(custom) >= encoders.Count()) break;
      const TCustomEncoder& encoder = encoders.Items(static_cast<std::size_t>(custom));
      std::string line = encoder.CommandLine();
      // The braces are part of each placeholder, so "{SampleRate}" cannot match inside
      // "{KSampleRate}". At 44100 Hz the two give "44100" and "44.1".
      ReplaceIgnoringCase(line, "{Bitrate}", std::to_string(bitrate));
      ReplaceIgnoringCase(line, "{Channels}", std::to_string(channels));
      ReplaceIgnoringCase(line, "{SampleRate}", std::to_string(rate));
      ReplaceIgnoringCase(line, "{KSampleRate}", FormatKHz(rate));
      command.CommandLine = std::move(line);
      command.ContentType = encoder.ContentType();
      break;
    }
  }
  return command;
}
