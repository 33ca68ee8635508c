#pragma once
// Helpers shared by the audio layer tests: signal generation and analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/audio/bass.h"

namespace brenvoy::test {

// Starts every test with the no-sound device open and current.
class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    ASSERT_TRUE(BASS_SetDevice(0));
  }
  void TearDown() override {
    BASS_SetDevice(0);
    BASS_Free();
  }
};

// Interleaved sine, the same on every channel.
inline std::vector<float> Sine(double freq, double rate, std::size_t frames, unsigned chans, double amp,
                               std::size_t first_frame = 0) {
  std::vector<float> out(frames * chans);
  for (std::size_t f = 0; f < frames; ++f) {
    const double v = amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(first_frame + f) / rate);
    for (unsigned c = 0; c < chans; ++c) out[f * chans + c] = static_cast<float>(v);
  }
  return out;
}

// One channel of an interleaved block.
inline std::vector<double> ChannelOf(const std::vector<float>& in, unsigned chans, unsigned channel) {
  std::vector<double> out;
  out.reserve(in.size() / chans);
  for (std::size_t i = channel; i < in.size(); i += chans) out.push_back(in[i]);
  return out;
}

// Frequency from the first and last upward zero crossing (linear interpolation).
inline double ZeroCrossingFrequency(const std::vector<double>& x, double rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double t = (static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i])) / rate;
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) / (last - first);
}

struct SineFit {
  double freq = 0;
  double amplitude = 0;
  double thd_n_db = 0;  // residual power relative to the fitted sine's power
};

// Four-parameter least-squares sine fit (amplitude of cos and sin, offset,
// frequency refined by Gauss-Newton from the zero-crossing estimate). The
// residual after removing the fitted sine is distortion plus noise.
inline SineFit FitSine(const std::vector<double>& x, double rate) {
  double w = 2 * std::numbers::pi * ZeroCrossingFrequency(x, rate) / rate;
  double a = 0, b = 0, c = 0;
  for (int iter = 0; iter < 8; ++iter) {
    // Normal equations for [a b c dw] of a cos(wn) + b sin(wn) + c, linearised in w.
    double m[4][5] = {};
    for (std::size_t n = 0; n < x.size(); ++n) {
      const double t = static_cast<double>(n);
      const double cs = std::cos(w * t), sn = std::sin(w * t);
      const double j[4] = {cs, sn, 1.0, iter == 0 ? 0.0 : t * (-a * sn + b * cs)};
      const double r = x[n] - (iter == 0 ? 0.0 : a * cs + b * sn + c);
      for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) m[i][k] += j[i] * j[k];
        m[i][4] += j[i] * r;
      }
    }
    const int dims = iter == 0 ? 3 : 4;
    for (int i = 0; i < dims; ++i) {  // Gauss-Jordan elimination
      int p = i;
      for (int r = i + 1; r < dims; ++r)
        if (std::abs(m[r][i]) > std::abs(m[p][i])) p = r;
      for (int k = 0; k < 5; ++k) std::swap(m[i][k], m[p][k]);
      for (int r = 0; r < dims; ++r) {
        if (r == i) continue;
        const double f = m[r][i] / m[i][i];
        for (int k = 0; k < 5; ++k)
          if (k < dims || k == 4) m[r][k] -= f * m[i][k];
      }
    }
    const double d0 = m[0][4] / m[0][0], d1 = m[1][4] / m[1][1], d2 = m[2][4] / m[2][2];
    if (iter == 0) {
      a = d0, b = d1, c = d2;
    } else {
      a += d0, b += d1, c += d2;
      w += m[3][4] / m[3][3];
    }
  }
  double residual = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double t = static_cast<double>(n);
    const double e = x[n] - (a * std::cos(w * t) + b * std::sin(w * t) + c);
    residual += e * e;
  }
  SineFit fit;
  fit.freq = w * rate / (2 * std::numbers::pi);
  fit.amplitude = std::hypot(a, b);
  const double signal_power = fit.amplitude * fit.amplitude / 2;
  fit.thd_n_db = 10 * std::log10(residual / static_cast<double>(x.size()) / signal_power);
  return fit;
}

// Reads a float channel until it has nothing more, at most `max_frames`.
inline std::vector<float> ReadAll(DWORD channel, unsigned chans, std::size_t max_frames, std::size_t block = 4096) {
  std::vector<float> out;
  std::vector<float> buf(block * chans);
  while (out.size() < max_frames * chans) {
    const DWORD got = BASS_ChannelGetData(channel, buf.data(), static_cast<DWORD>(buf.size() * sizeof(float)));
    if (got == 0xFFFFFFFF || got == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + got / sizeof(float));
  }
  return out;
}

}  // namespace brenvoy::test
