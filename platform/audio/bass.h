#pragma once
// The audio library's public calls: devices and settings, streams, channel
// operations, DSP callbacks, syncs, mixers and splitters.
//
// Every call sets the calling thread's error code (BASS_ErrorGetCode): 0 on
// success, the reason on failure. Handles are 32-bit values that are never
// reused; a call with a freed or 0 handle fails with BASS_ERROR_HANDLE and has
// no other effect. All samples are 32-bit float inside; decoding channels
// produce data only inside BASS_ChannelGetData, on the caller's thread, and
// everything hanging on them (sources, DSPs, conversions) runs there.
#include "platform/audio/bass_defs.h"
#include "platform/audio/error.h"

// ---- Devices, settings, add-ons ----------------------------------------------

// Device 0 is the no-sound device: it always initialises and hosts decoding
// channels. Initialising an open device fails with BASS_ERROR_ALREADY.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid);
// Makes an initialised device current for the calling thread.
BOOL BASS_SetDevice(DWORD device);
// The calling thread's current device (0 when it never selected one).
DWORD BASS_GetDevice();
BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info);
// Frees the calling thread's current device and every channel created on it.
BOOL BASS_Free();
BOOL BASS_Stop();
BOOL BASS_Start();

BOOL BASS_SetConfig(DWORD option, DWORD value);
DWORD BASS_GetConfig(DWORD option);
// Pointer options keep a copy of the text (16: user agent).
BOOL BASS_SetConfigPtr(DWORD option, const void* value);
const void* BASS_GetConfigPtr(DWORD option);

// Add-ons are not loadable on this platform: always 0 with BASS_ERROR_FILEFORM.
HPLUGIN BASS_PluginLoad(const void* file, DWORD flags);
BOOL BASS_PluginFree(HPLUGIN handle);
DWORD BASS_GetVersion();
DWORD BASS_FX_GetVersion();

// ---- Streams -----------------------------------------------------------------

// proc: STREAMPROC_PUSH (-1) for a push stream, STREAMPROC_DUMMY (0) for a
// dummy stream, else a callback that fills the stream's buffer.
HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user);
// Appends a copy of `length` bytes to a push stream and returns the bytes now
// queued; (h, NULL, 0) only returns them. `length` or'ed with
// BASS_STREAMPROC_END marks the end of the stream after this block.
// 0xFFFFFFFF for a stale handle or a stream that is not a push stream.
DWORD BASS_StreamPutData(HSTREAM handle, const void* buffer, DWORD length);
// Frees a stream, mixer or split; a mixer's sources added with
// BASS_STREAM_AUTOFREE are freed with it, the others just leave it.
BOOL BASS_StreamFree(HSTREAM handle);
// A decoding stream of a file (mem must be FALSE). `file` is UTF-8 text, or
// UTF-16 (char16_t) when flags hold BASS_UNICODE. `offset`/`length` limit the
// part of the file read (length 0 = to its end).
HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags);

// A decoding stream of an internet radio stream. Not built yet: always 0 with
// BASS_ERROR_NOTAVAIL.
HSTREAM BASS_StreamCreateURL(const void* url, DWORD offset, DWORD flags, DOWNLOADPROC* proc, void* user);
// File or download positions of a file or URL stream (BASS_FILEPOS_*);
// 0xFFFFFFFFFFFFFFFF on failure (BASS_ERROR_NOTFILE for other streams).
QWORD BASS_StreamGetFilePosition(HSTREAM handle, DWORD mode);

// ---- Channel operations ------------------------------------------------------

BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info);
// Bytes delivered (<= length) in the channel's format; 0 when nothing is
// available now; 0xFFFFFFFF on error or when the channel has ended.
DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length);
QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double seconds);
double BASS_ChannelBytes2Seconds(DWORD handle, QWORD bytes);
QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode);
QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode);
BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode);
DWORD BASS_ChannelGetDevice(DWORD handle);
BOOL BASS_ChannelSetDevice(DWORD handle, DWORD device);
DWORD BASS_ChannelIsActive(DWORD handle);
DWORD BASS_ChannelFlags(DWORD handle, DWORD flags, DWORD mask);
// Tags of a stream (BASS_TAG_*): NULL with BASS_ERROR_NOTAVAIL when absent.
// The text is the calling thread's copy, valid until that thread calls
// BASS_ChannelGetTags again (for any channel).
const char* BASS_ChannelGetTags(DWORD handle, DWORD tags);
// Playback is not built (only the no-sound device exists): these fail with
// BASS_ERROR_DECODE for a decoding channel and BASS_ERROR_NOTAVAIL otherwise.
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
BOOL BASS_ChannelPause(DWORD handle);
BOOL BASS_ChannelStop(DWORD handle);

BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value);
BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value);
BOOL BASS_ChannelSlideAttribute(DWORD handle, DWORD attrib, float value, DWORD time_ms);
BOOL BASS_ChannelIsSliding(DWORD handle, DWORD attrib);

// DSP callbacks run inside every read of the channel on 32-bit float data,
// higher priority first, equal priorities in the order they were set. After
// BASS_ChannelRemoveDSP returns, the callback is not running and never runs
// again (called from inside that callback it simply never runs again).
HDSP BASS_ChannelSetDSP(DWORD handle, DSPPROC* proc, void* user, int priority);
BOOL BASS_ChannelRemoveDSP(DWORD handle, HDSP dsp);

// Sync types: BASS_SYNC_POS (param = byte position), BASS_SYNC_END,
// BASS_SYNC_FREE (param ignored), BASS_SYNC_META, BASS_SYNC_OGG_CHANGE,
// BASS_SYNC_WMA_META; or'ed BASS_SYNC_ONETIME and/or BASS_SYNC_MIXTIME. Syncs
// run on the thread where the event happens (the reading thread for position
// and end, the freeing thread for free, before the free returns). After
// BASS_ChannelRemoveSync or a free returns, the sync is not running and never
// runs again.
HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user);
BOOL BASS_ChannelRemoveSync(DWORD handle, HSYNC sync);

// ---- Mixer and splitter ------------------------------------------------------

// A mixer of its sources, each converted to the mixer's rate and channel count.
// BASS_MIXER_NONSTOP: silence when no source has data (a source added with
// BASS_MIXER_CHAN_LIMIT that is still alive holds the mixer back even then).
// BASS_MIXER_END: ends when all sources ended.
HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags);
// Source flags: BASS_MIXER_CHAN_LIMIT, BASS_STREAM_AUTOFREE,
// BASS_MIXER_CHAN_PAUSE, BASS_MIXER_CHAN_DOWNMIX.
BOOL BASS_Mixer_StreamAddChannel(HSTREAM mixer, DWORD channel, DWORD flags);
// `start`: bytes of mixer output before the source starts contributing (it is
// not read before); `length`: mixer bytes it contributes (0 = unlimited).
BOOL BASS_Mixer_StreamAddChannelEx(HSTREAM mixer, DWORD channel, DWORD flags, QWORD start, QWORD length);
BOOL BASS_Mixer_ChannelRemove(DWORD channel);
DWORD BASS_Mixer_ChannelFlags(DWORD channel, DWORD flags, DWORD mask);
HSTREAM BASS_Mixer_ChannelGetMixer(DWORD channel);
QWORD BASS_Mixer_ChannelGetPosition(DWORD channel, DWORD mode);
// Node positions are mixer bytes counted from when the source starts
// contributing; linear between nodes, the last value holds. count 0 removes.
BOOL BASS_Mixer_ChannelSetEnvelope(DWORD channel, DWORD type, const BASS_MIXER_NODE* nodes, DWORD count);

// Every split of a source gets the same data; a split that reads ahead keeps
// the data for the others. `chanmap` must be NULL.
HSTREAM BASS_Split_StreamCreate(DWORD channel, DWORD flags, const int* chanmap);
