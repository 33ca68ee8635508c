// The DSP plug-in modules the audio layer's tests load: a -6 dB gain, and
// broken modules built from this same file with one fault each (the
// DSP_MODULE_* definition set by the build names the variant). Each records
// in its probe how its host drives it.
#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/audio/wadsp_module.h"
#include "tests/support/dsp_module_probe.h"

using brenvoy::test::DspModuleCount;
using brenvoy::test::DspModuleProbe;

namespace {

// Scales 16-bit samples in place by a fixed gain and notes in one shared probe how its callbacks
// are used. A host gets from the exported header to the module at index 0, whose function pointers
// lead to the callbacks. Init and Quit flip a running flag, which the sample callback reads to
// count calls made outside that span. The probe also works the other way: its count mode picks the
// frame count the sample callback returns.
DspModuleProbe g_probe;
std::atomic<bool> g_running{false};
std::atomic<bool> g_inside{false};

const double kGain = std::pow(10.0, brenvoy::test::kDspModuleGainDb / 20.0);

void Config(WadspModule*) { g_probe.config_calls.fetch_add(1); }

int Init(WadspModule* module) {
  g_probe.init_calls.fetch_add(1);
  // Stored ahead of the variant split, so the probe holds the window and instance even when init
  // fails.
  g_probe.window.store(reinterpret_cast<std::uintptr_t>(module->hwndParent));
  g_probe.has_instance.store(module->hDllInstance != nullptr);
#ifdef DSP_MODULE_INITFAILS
  return 1;
#else
  g_running.store(true);
  return 0;
#endif
}

void Quit(WadspModule*) {
  g_probe.quit_calls.fetch_add(1);
  g_running.store(false);
}

// Rounds to the nearest integer instead of truncating; at -6 dB the factor is about 0.501, so 1000
// becomes 501.
short Scaled(short sample) { return static_cast<short>(std::lrint(sample * kGain)); }

[[maybe_unused]] int ModifySamples(WadspModule*, short* samples, int frames, int bits, int chans, int rate) {
  // exchange returns the previous value, so true here means another call is still between this
  // line and the closing store.
  if (g_inside.exchange(true)) g_probe.overlapping_calls.fetch_add(1);
  if (!g_running.load()) g_probe.calls_while_stopped.fetch_add(1);
  g_probe.sample_calls.fetch_add(1);
  g_probe.last_bits.store(bits);
  g_probe.last_chans.store(chans);
  g_probe.last_rate.store(rate);
  if (frames > g_probe.max_frames.load()) g_probe.max_frames.store(frames);

  const int count = frames * chans;
  std::transform(samples, samples + count, samples, Scaled);
  int returned = frames;
  switch (g_probe.count.load()) {
    case DspModuleCount::kSame:
      break;
    case DspModuleCount::kHalf:
      returned = frames / 2;
      break;
    // Needs room for 2 * frames * chans samples. Mono frames a, b become a, a, b, b.
    case DspModuleCount::kDouble:
      // Each frame twice, from the back so that nothing is overwritten unread.
      for (int f = frames - 1; f >= 0; --f)
        for (int c = 0; c < chans; ++c) samples[(2 * f + 1) * chans + c] = samples[2 * f * chans + c] = samples[f * chans + c];
      returned = 2 * frames;
      break;
    case DspModuleCount::kNegative:
      returned = -1;
      break;
    case DspModuleCount::kHuge:
      returned = INT_MAX;
      break;
  }

  // Checked again at the end to catch a Quit that arrived while the samples were being processed.
  if (!g_running.load()) g_probe.calls_while_stopped.fetch_add(1);
  g_inside.store(false);
  return returned;
}

[[maybe_unused]] WadspModule g_module = {
#ifdef DSP_MODULE_INITFAILS
    "Test module whose init fails",
#else
    brenvoy::test::kDspModuleGainName,
#endif
    nullptr, nullptr, Config, Init,
#ifdef DSP_MODULE_NOSAMPLES
    nullptr,
#else
    ModifySamples,
#endif
    Quit, nullptr};

WadspModule* GetModule(int index) {
#ifdef DSP_MODULE_NOMODULE
  (void)index;
  return nullptr;
#else
  return index == 0 ? &g_module : nullptr;
#endif
}

[[maybe_unused]] WadspHeader g_header = {
#ifdef DSP_MODULE_BADVERSION
    0x10,
#else
    WADSP_HEADER_VERSION,
#endif
    "Brenvoy test DSP modules", GetModule};

}  // namespace

extern "C" {

// Exported in each variant, even the one without a header function.
__attribute__((visibility("default"))) DspModuleProbe* dsp_module_probe() { return &g_probe; }

#ifndef DSP_MODULE_NOHEADER
__attribute__((visibility("default"))) WadspHeader* winampDSPGetHeader2() {
#ifdef DSP_MODULE_NULLHEADER
  return nullptr;
#else
  return &g_header;
#endif
}
#endif

}  // extern "C"
