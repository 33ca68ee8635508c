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

// Channel selector of a record: every channel.
inline constexpr int BASS_BFX_CHANALL = -1;

// 0x10004: one effect holds up to 12 bands, keyed by lBand. Setting a band
// that does not exist yet adds it; GetParameters returns the band named by
// the lBand already in the record.
struct BASS_BFX_PEAKEQ {
  int lBand = 0;             // 0..11
  float fBandwidth = 1.0f;   // octaves, used when fQ is 0
  float fQ = 0.0f;           // 0: take fBandwidth
  float fCenter = 1000.0f;   // Hz
  float fGain = 0.0f;        // dB
  int lChannel = BASS_BFX_CHANALL;
};

// 0x10011: a feed-forward compressor.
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
