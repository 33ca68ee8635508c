#pragma once
// Measurements of a captured sine tone; with the counts of the process's
// threads and descriptors that tone tests check afterwards.
#include <cstddef>
#include <vector>

#include "tests/support/process_counts.h"

namespace brenvoy::test {

struct ToneStats {
  double frequency = 0;  // Hz: median over 100 ms pieces of interpolated zero crossings
  double rms_db = -999;  // dBFS of the RMS (a full-scale sine is -3.01)
  double peak = 0;
  std::size_t longest_silence = 0;  // longest run of frames below 1e-4, in frames
};

// Channel `channel` of interleaved `samples` with `chans` channels at `rate`.
ToneStats AnalyseTone(const std::vector<float>& samples, int chans, int channel, double rate);

// Where a tone of `hz` on `channel` does not go on from the frames before it
// (a block lost or repeated, a silence begun or ended): frames whose sample
// differs from the sine's recurrence x[n] = 2cos(w)x[n-1] - x[n-2] by more
// than `tolerance`. Frames of one break (within 10 ms) give one entry. Only
// for audio that reached the listener without a lossy codec.
std::vector<std::size_t> ToneBreaks(const std::vector<float>& samples, int chans, int channel, double rate, double hz,
                                    double tolerance);

// The index of the first frame whose sample on `channel` exceeds `threshold`
// in magnitude, or the frame count.
std::size_t FirstSoundFrame(const std::vector<float>& samples, int chans, int channel, float threshold = 0.01f);

// Checks (with gtest EXPECTs) one second of `channel`, starting 0.1 s after
// the tone first sounds: frequency within 1 Hz of `hz`, RMS level within
// 0.5 dB of a sine of peak `amplitude`, no silence longer than 5 ms. Fails
// when less than that much tone was captured.
void ExpectSteadyTone(const std::vector<float>& samples, int chans, int channel, double rate, double hz,
                      double amplitude);

// RMS level in dBFS of a sine of peak `amplitude`.
double SineRmsDb(double amplitude);

}  // namespace brenvoy::test
