#pragma once
// What the tests' DSP plug-in modules (tests/dsp_modules) record about how
// their host drives them, and the one setting a test can change. A module
// exports it as DSP_MODULE_PROBE_FUNCTION; a test reaches it by opening the
// module file the host has loaded (dlopen gives the same library).
//
// The modules are built into BRENVOY_DSP_MODULES_DIR, one file per variant:
//   dsp_gain.so        a -6 dB gain ("Test gain -6 dB")
//   dsp_initfails.so   loads, but its init refuses
//   dsp_noheader.so    a library without the header function
//   dsp_nullheader.so  its header function returns null
//   dsp_badversion.so  a header of an unknown version
//   dsp_nomodule.so    module 0 is null
//   dsp_nosamples.so   module 0 has no sample function
#include <atomic>
#include <cstdint>

namespace brenvoy::test {

inline constexpr double kDspModuleGainDb = -6.0;
inline constexpr const char* kDspModuleGainName = "Test gain -6 dB";

// What modifySamples returns, for the tests of a module that does not return
// the frames it was given.
enum class DspModuleCount : int {
  kSame,      // the frames given, each scaled by the gain
  kHalf,      // the first half of them
  kDouble,    // each frame twice (room for that is the host's promise)
  kNegative,  // -1
  kHuge,      // far more than the room, without writing them
};

struct DspModuleProbe {
  std::atomic<int> init_calls{0};
  std::atomic<int> quit_calls{0};
  std::atomic<int> config_calls{0};
  std::atomic<long> sample_calls{0};
  // modifySamples outside init..quit, or two calls of it at once: faults of
  // the host.
  std::atomic<int> calls_while_stopped{0};
  std::atomic<int> overlapping_calls{0};
  std::atomic<std::uintptr_t> window{0};
  std::atomic<bool> has_instance{false};
  std::atomic<int> last_bits{0};
  std::atomic<int> last_chans{0};
  std::atomic<int> last_rate{0};
  std::atomic<int> max_frames{0};
  std::atomic<DspModuleCount> count{DspModuleCount::kSame};
};

#define DSP_MODULE_PROBE_FUNCTION "dsp_module_probe"
using DspModuleProbeFunction = DspModuleProbe* (*)();

}  // namespace brenvoy::test
