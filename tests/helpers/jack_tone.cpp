// Test helper: a JACK client that plays sine tones on one or two output ports
// until it is terminated.
//   jack_tone SERVER CLIENT LEFT_HZ [RIGHT_HZ [AMPLITUDE]]
// RIGHT_HZ 0 (or absent): one port "out_1"; otherwise "out_1" and "out_2".
#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace {

// Generates sine samples in JACK's process callback, one tone per output port. The main function
// fills the tone list and the sample rate before it activates the client, so the callback can use
// them without a lock. After that it only polls a stop flag, set by the signal handler, and then
// closes the client.
struct Tone {
  jack_port_t* port = nullptr;
  double hz = 0;
  // Radians, kept between callbacks so that the wave continues without a jump at block boundaries.
  double phase = 0;
};

std::vector<Tone> g_tones;
double g_rate = 48000;
double g_amplitude = 0.5;
std::atomic<bool> g_stop{false};

int Process(jack_nframes_t frames, void*) {
  for (auto& tone : g_tones) {
    auto* out = static_cast<float*>(jack_port_get_buffer(tone.port, frames));
    const double step = 2 * std::numbers::pi * tone.hz / g_rate;
    for (jack_nframes_t i = 0; i < frames; ++i) {
      out[i] = static_cast<float>(g_amplitude * std::sin(tone.phase));
      tone.phase += step;
      // One subtraction is enough while a step is below a full turn; 440 Hz at 48000 Hz advances
      // about 0.058 radians per sample.
      if (tone.phase > 2 * std::numbers::pi) tone.phase -= 2 * std::numbers::pi;
    }
  }
  return 0;
}

void OnSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: jack_tone SERVER CLIENT LEFT_HZ [RIGHT_HZ [AMPLITUDE]]\n");
    return 2;
  }
  const double left = std::atof(argv[3]);
  const double right = argc > 4 ? std::atof(argv[4]) : 0;
  if (argc > 5) g_amplitude = std::atof(argv[5]);
  jack_status_t status{};
  // JackServerName makes the call read argv[1] as the server name. The other options make it fail
  // instead of starting a server or altering a client name already in use.
  jack_client_t* client = jack_client_open(
      argv[2], static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName), &status, argv[1]);
  if (client == nullptr) {
    std::fprintf(stderr, "cannot connect to JACK server %s\n", argv[1]);
    return 1;
  }
  g_rate = jack_get_sample_rate(client);
  g_tones.push_back({jack_port_register(client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0), left, 0});
  if (right > 0) {
    g_tones.push_back({jack_port_register(client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0), right, 0});
  }
  jack_set_process_callback(client, &Process, nullptr);
  signal(SIGTERM, &OnSignal);
  signal(SIGINT, &OnSignal);
  if (jack_activate(client) != 0) return 1;
  while (!g_stop) usleep(20000);
  jack_deactivate(client);
  jack_client_close(client);
  return 0;
}
