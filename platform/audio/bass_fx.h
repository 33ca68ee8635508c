#pragma once
// The effects add-on: effects set on a channel run in its processing chain
// (ordered by priority, higher first; equal priorities in the order set) and
// change its float blocks in place. Effects are our own DSP code; changing
// their parameters while audio flows takes no lock the audio thread waits for,
// allocates nothing on it and makes no click.
#include "platform/audio/bass_defs.h"

// Effect types.
inline constexpr DWORD BASS_FX_BFX_PEAKEQ = 0x10004;
inline constexpr DWORD BASS_FX_BFX_COMPRESSOR2 = 0x10011;

// Channel selector of a record: every channel. Any other lChannel is a mask
// of channels (1 = the first, 2 = the second, 3 = both, ...); a selector that
// names no channel, or one the stream does not have, is refused.
inline constexpr int BASS_BFX_CHANALL = -1;

// 0x10004: one effect holds up to 12 bands, keyed by lBand. Setting a band
// that does not exist yet adds it; GetParameters returns the band named by
// the lBand already in the record (FALSE for a band never set). Each band is
// a peaking filter; fBandwidth spans the frequencies where the gain is half
// the band's (in dB). A band at 0 dB, or centred at or above half the sample
// rate, leaves the signal untouched. Gains are clamped to +-60 dB; a centre
// below 1 Hz, a bandwidth of 0 or less with fQ 0, a negative fQ, lBand
// outside 0..11 or a value that is not finite is refused.
struct BASS_BFX_PEAKEQ {
  int lBand = 0;             // 0..11
  float fBandwidth = 1.0f;   // octaves, used when fQ is 0
  float fQ = 0.0f;           // 0: take fBandwidth
  float fCenter = 1000.0f;   // Hz
  float fGain = 0.0f;        // dB
  int lChannel = BASS_BFX_CHANALL;
};

// 0x10011: a feed-forward compressor, one gain for all the channels it acts
// on. Level: the sample peak (dBFS) of the loudest of them, held for 20 ms
// (or a quarter of the release time) across a waveform's cycles. Above
// fThreshold the output rises by 1/fRatio dB per dB. fAttack and fRelease
// (ms) are the time constants of the gain reduction: after a step in level it
// covers 63 % (1 - 1/e) of its change in that time. fGain is added after it.
// Until first set, it runs with this record's defaults (ratio 1: no change).
// fGain is clamped to +-60 dB, fThreshold to -120..+60 dB; a ratio below 1, a
// negative time or a value that is not finite is refused.
struct BASS_BFX_COMPRESSOR2 {
  float fGain = 0.0f;        // output gain, dB
  float fThreshold = 0.0f;   // dB
  float fRatio = 1.0f;       // 1..
  float fAttack = 10.0f;     // ms
  float fRelease = 200.0f;   // ms
  int lChannel = BASS_BFX_CHANALL;
};

// Puts an effect of `type` into the channel's chain at `priority`; 0 with
// BASS_ERROR_ILLTYPE for an unknown type, BASS_ERROR_HANDLE for a stale channel.
HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority);
BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx);
// `params` points to the record of the effect's type.
BOOL BASS_FXSetParameters(HFX handle, const void* params);
BOOL BASS_FXGetParameters(HFX handle, void* params);
