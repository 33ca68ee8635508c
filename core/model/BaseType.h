#pragma once
// The broadcast data model: stream outputs and their collection, user-defined
// encoders, the broadcast and plug-in settings bases with their stored keys,
// the one process-wide output lock, and the types shared with the audio
// library. The settings files (jiv_settings) derive from the two settings
// bases and store the keys each class publishes, in the order it publishes
// them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/WoxQueue.h"
#include "platform/audio/bass_defs.h"
#include "platform/forms/persistent.h"

// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;

// ---------------------------------------------------------------------------
// Integer codes stored in an output.

// iFormat. Values from kFirstCustomFormat upwards select custom encoder
// (iFormat - kFirstCustomFormat).
enum TOutputFormat : std::int32_t {
  ofMP3 = 0,
  ofOGG = 1,
  ofAAC = 2,
  ofAACPlus = 3,
  ofFLAC = 4,
  ofOPUS = 5,
  ofWMA = 6,
};
inline constexpr std::int32_t kFirstCustomFormat = 7;

// iEncoding: the text encoding of titles sent to the server.
enum TMetaEncoding : std::int32_t { meAuto = 0, meANSI = 1, meUTF8 = 2 };

// iRelayType: the kind of relay server whose listeners are counted.
enum TRelayType : std::int32_t { rtShoutcast = 0, rtIcecast = 1 };

// What GetServerType makes of an address. 3 and 4 are never returned; the
// built-in server ("[I" prefix) has no kind of its own.
enum TServerKind : std::int32_t {
  skShoutcast1 = 0,
  skIcecast = 1,
  skShoutcast2 = 2,
  skWMA = 5,
};

// ---------------------------------------------------------------------------
// Types of the shared audio library.

enum TEngineState : std::int32_t { esStop, esPlay, esPause, esEnd };
enum TNPVisMode : std::int32_t { visNone, visWave, visSpectrum };
enum TAddInfoStorageType : std::int32_t { aiNotSet, aiAPE, aiSQLite, aiMySQL };
enum TTagType : std::int32_t { ttTag, ttID3v1, ttID3v2 };

using TIntArr = std::vector<std::int32_t>;

struct TPlaylistEntry {
  bool hastag = false;
  TTagType tagtype = ttTag;
  std::string title;
  std::string artist;
  std::string album;
  std::string year;
  std::string comment;
  std::string genre;
  std::string filename;
  std::string BroadcastTitle;
  bool UseBroadcastTitle = false;
  std::int64_t time = 0;
  std::int64_t size = 0;
  std::int32_t bitrate = 0;
  std::string BPM;
  std::int32_t Rating = 0;
  std::int32_t Gender = 0;
  std::string DateAdded;
  std::string DateLastPlayed;
  std::int32_t PlayCount = 0;
  std::int32_t Intro = 0;
  std::int32_t Outro = 0;
  std::int32_t CueIn = 0;
  std::int32_t CueOut = 0;
  std::int32_t FadeIn = 0;
  std::int32_t FadeOut = 0;
  std::int32_t MixPoint = 0;
  std::int32_t HookIn = 0;
  std::int32_t HookOut = 0;
  std::int32_t VoiceIns = 0;
  std::string VoiceInsParams;
  double Level = 0.0;
  bool DisableSong = false;
  std::string Language;
  std::string StartDate;
  std::string EndDate;
  std::int32_t TrackLen = 0;
  std::string Identifier;
  std::string ReplayGain_T;
  std::string ReplayGain_A;
  std::array<std::string, 5> QVXField;
  std::uint32_t AddSilence = 0;
  std::int32_t BedLevel = 0;
  std::int32_t Priority = 0;
  TDateTime LastInfoUpdate = 0.0;
};
using PPlaylistEntry = TPlaylistEntry*;

// ---------------------------------------------------------------------------
// Small records.

// Handed to the encoder notification of one output.
struct TEncoderNotifyData {
  std::int32_t iOutIdx = 0;  // index of the output the notification belongs to
};

// One listener sample of an output's history.
struct TBOListeners {
  std::int32_t L = 0;     // listener count
  TDateTime TS = 0.0;     // time of the sample
};

// ---------------------------------------------------------------------------
// An owning, ordered collection of settings items. Items are created by the
// collection (their constructor learns the collection) and freed with it.
template <class TItem, class TSelf>
class TOwnedCollection : public platform::forms::PersistentCollection {
 public:
  TOwnedCollection() = default;
  TOwnedCollection(const TOwnedCollection&) = delete;
  TOwnedCollection& operator=(const TOwnedCollection&) = delete;

  std::size_t Count() const override { return FItems.size(); }
  // Throws std::out_of_range for an index outside the collection.
  TItem& Items(std::size_t index) { return *FItems.at(index); }
  const TItem& Items(std::size_t index) const { return *FItems.at(index); }

  // Appends a new item built by its constructor.
  TItem& Add() {
    FItems.push_back(std::make_unique<TItem>(static_cast<TSelf*>(this)));
    return *FItems.back();
  }
  // Frees the item at the index.
  void Delete(std::size_t index) {
    if (index >= FItems.size()) throw std::out_of_range("collection index out of range");
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // Moves one item to another position, as drag and drop does.
  void Move(std::size_t from, std::size_t to) {
    auto item = std::move(FItems.at(from));
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(from));
    if (to > FItems.size()) to = FItems.size();
    FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(to), std::move(item));
  }
  void Clear() { FItems.clear(); }
  // Position of the item, -1 when it is not in this collection.
  std::int32_t IndexOf(const TItem* item) const {
    for (std::size_t i = 0; i < FItems.size(); ++i) {
      if (FItems[i].get() == item) return static_cast<std::int32_t>(i);
    }
    return -1;
  }

  // PersistentCollection
  platform::forms::Persistent& ItemAt(std::size_t index) override { return Items(index); }
  platform::forms::Persistent& AddItem() override { return Add(); }
  void ClearItems() override { Clear(); }

 private:
  std::vector<std::unique_ptr<TItem>> FItems;
};

// A stored key: a private field F<key> with a getter and a setter named as the
// key. Texts are UTF-8.
#define BRENVOY_KEY(Type, Key, Init)                 \
 public:                                             \
  Type Key() const { return F##Key; }                \
  void Key(Type value) { F##Key = value; }           \
                                                     \
 private:                                            \
  Type F##Key = Init;

#define BRENVOY_TEXT_KEY(Key)                                     \
 public:                                                          \
  const std::string& Key() const { return F##Key; }               \
  void Key(std::string value) { F##Key = std::move(value); }      \
                                                                  \
 private:                                                         \
  std::string F##Key;

class TBroadcastOutputs;
class TBroadcastFeedEncoderThrd;

// ---------------------------------------------------------------------------
// One stream output.
class TBroadcastOutput : public platform::forms::Persistent {
 public:
  // Inside a collection the output gets a fresh serial ID and an EncoderID no
  // other item of the collection has; detached (no collection) it keeps an
  // empty EncoderID and the ID -1.
  explicit TBroadcastOutput(TBroadcastOutputs* collection = nullptr);
  ~TBroadcastOutput() override;
  TBroadcastOutput(const TBroadcastOutput&) = delete;
  TBroadcastOutput& operator=(const TBroadcastOutput&) = delete;

  // Stored keys, in file order.
  BRENVOY_KEY(bool, bEnabled, false)
  BRENVOY_KEY(bool, bPublic, false)
  BRENVOY_TEXT_KEY(sServer)
  BRENVOY_TEXT_KEY(sPassword)
  BRENVOY_TEXT_KEY(sAdminPassword)
  BRENVOY_KEY(std::int32_t, iFormat, ofMP3)
  BRENVOY_KEY(std::int32_t, iBitrate, 128)
  BRENVOY_KEY(std::int32_t, iEncoding, meAuto)
  BRENVOY_KEY(std::int32_t, iSampleRate, 44100)
  BRENVOY_KEY(std::int32_t, iChannels, 2)
  BRENVOY_KEY(std::int32_t, ReconnectMS, 5000)
  BRENVOY_KEY(bool, OverrideInfo, false)
  BRENVOY_TEXT_KEY(sStreamTitle)
  BRENVOY_TEXT_KEY(sStreamUrl)
  BRENVOY_TEXT_KEY(sStreamGenre)
  BRENVOY_TEXT_KEY(sStreamDescription)
  BRENVOY_TEXT_KEY(sBroadcastICQ)
  BRENVOY_TEXT_KEY(sBroadcastAIM)
  BRENVOY_TEXT_KEY(sBroadcastIRC)
  BRENVOY_TEXT_KEY(sDisplayName)
  BRENVOY_KEY(bool, bDoNotSendMetadata, false)
  BRENVOY_KEY(bool, bUseCustomTitleFormat, false)
  BRENVOY_TEXT_KEY(sCustomTitleFormat)
  BRENVOY_TEXT_KEY(sRelayAddress)
  BRENVOY_KEY(std::int32_t, iRelayType, rtShoutcast)
  BRENVOY_KEY(bool, bUseRelay, false)
  BRENVOY_TEXT_KEY(sRelayMount)
  BRENVOY_TEXT_KEY(EncoderID)

 public:
  // Public, not stored.
  std::int32_t Listeners() const { return FListeners; }
  void Listeners(std::int32_t value) { FListeners = value; }
  std::int32_t PeakListeners() const { return FPeakListeners; }
  void PeakListeners(std::int32_t value) { FPeakListeners = value; }
  // The first three characters of sServer are "WMA" (case sensitive).
  bool IsWMA() const;
  // sServer holds nothing but white space: an output that only counts listeners.
  bool StatsOnly() const;

  // The owning collection (none for a detached copy), the position in it
  // (-1 when detached) and the serial number given when it was created in a
  // collection (0, 1, 2, ... per process, never reused; -1 when detached).
  TBroadcastOutputs* Collection() const { return FCollection; }
  std::int32_t Index() const;
  std::int32_t ID() const { return FID; }

  // Persistent
  std::string_view ClassName() const override { return "TBroadcastOutput"; }
  void Publish(platform::forms::PropertyVisitor& visitor) override;

  // Run-time fields, guarded by the output lock. None of them is stored or
  // copied by TCopyObject.
  HSTREAM SplitChan = 0;   // push stream into the output mixer
  HSTREAM MixChan = 0;     // the output's own mixer
  DWORD hEncoder = 0;      // the encoder of the running output
  std::unique_ptr<TEncoderNotifyData> EncNotifyObj;
  std::string StatsError;
  std::string ConnectError;
  std::unique_ptr<TWoxQueue<TBOListeners>> Q;  // listener history, one sample a minute
  std::int32_t LastQMinute = -1;
  // The feed thread. The stream output engine owns it and joins it once it
  // has ended; this only refers to it and is cleared, under the output lock,
  // before the thread ends. The output counts as connected while it is set.
  TBroadcastFeedEncoderThrd* ReaderThrd = nullptr;
  bool StationLogoSent = false;
  std::string LastCastTitle;
  std::string NewTitle;
  std::string Status;

 private:
  void PickUniqueEncoderID();

  TBroadcastOutputs* FCollection = nullptr;
  std::int32_t FID = -1;
  std::int32_t FListeners = 0;
  std::int32_t FPeakListeners = 0;
};

class TBroadcastOutputs : public TOwnedCollection<TBroadcastOutput, TBroadcastOutputs> {};

// ---------------------------------------------------------------------------
// A user-defined encoder; custom encoder i is selected by iFormat 7 + i.
class TCustomEncoders;

class TCustomEncoder : public platform::forms::Persistent {
 public:
  explicit TCustomEncoder(TCustomEncoders* collection = nullptr) : FCollection(collection) {}

  BRENVOY_TEXT_KEY(Name)
  BRENVOY_TEXT_KEY(CommandLine)
  BRENVOY_TEXT_KEY(ContentType)

 public:
  TCustomEncoders* Collection() const { return FCollection; }
  std::string_view ClassName() const override { return "TCustomEncoder"; }
  void Publish(platform::forms::PropertyVisitor& visitor) override;

 private:
  TCustomEncoders* FCollection = nullptr;
};

class TCustomEncoders : public TOwnedCollection<TCustomEncoder, TCustomEncoders> {};

// ---------------------------------------------------------------------------
// The broadcast settings: outputs, custom encoders and the global station
// information. Base of the program's settings class, which publishes its own
// keys after these by overriding Publish and calling this one first.
class TBroadcastSettings : public platform::forms::Persistent {
 public:
  static constexpr std::string_view kDefaultStreamTitle = "Quorvane Stream";
  static constexpr std::string_view kDefaultStreamUrl = "http://www.example.com";
  static constexpr std::string_view kDefaultStreamGenre = "Other";
  static constexpr std::string_view kDefaultEncLame = "--cbr --flush -h";
  static constexpr std::string_view kDefaultEncAacp = "--he";

  TBroadcastSettings();
  ~TBroadcastSettings() override;
  TBroadcastSettings(const TBroadcastSettings&) = delete;
  TBroadcastSettings& operator=(const TBroadcastSettings&) = delete;

  BRENVOY_KEY(bool, bEnableBroadcast, false)
  BRENVOY_TEXT_KEY(sStreamTitle)
  BRENVOY_TEXT_KEY(sStreamUrl)
  BRENVOY_TEXT_KEY(sStreamGenre)
  BRENVOY_TEXT_KEY(sStreamDescription)
  BRENVOY_TEXT_KEY(sBroadcastICQ)
  BRENVOY_TEXT_KEY(sBroadcastAIM)
  BRENVOY_TEXT_KEY(sBroadcastIRC)
  BRENVOY_TEXT_KEY(StationLogo)
  BRENVOY_KEY(bool, SendTrackArtwork, false)
  BRENVOY_KEY(bool, PlayIntro, false)
  BRENVOY_TEXT_KEY(IntroFile)
  BRENVOY_KEY(bool, ReconnectImmediatelyFirstTime, true)
  BRENVOY_KEY(std::int32_t, InternalServerBufferSizeMs, 2000)
  BRENVOY_TEXT_KEY(EncLame)
  BRENVOY_TEXT_KEY(EncAacp)

 public:
  // The outputs and the custom encoders; guarded by the output lock.
  TBroadcastOutputs& BOutputs() { return FBOutputs; }
  const TBroadcastOutputs& BOutputs() const { return FBOutputs; }
  TCustomEncoders& CustomEncoders() { return FCustomEncoders; }
  const TCustomEncoders& CustomEncoders() const { return FCustomEncoders; }

  // The one re-entrant output lock of the process. It guards the output
  // collection and every run-time field of every output, on all threads.
  // It exists from BaseTypeInitialize to BaseTypeFinalize; using it outside
  // that span is a programming error that ends the process.
  static std::recursive_mutex& OutputsLock();
  static void EnterCS();
  static void LeaveCS();

  // Sets every output's Status under the lock: "off" when the output or
  // broadcasting is disabled, "active" while it has a feed thread, else "idle".
  void UpdateEncoderStatus();

  std::string_view ClassName() const override { return "TBroadcastSettings"; }
  void Publish(platform::forms::PropertyVisitor& visitor) override;

 private:
  TBroadcastOutputs FBOutputs;
  TCustomEncoders FCustomEncoders;
};

// Holds the output lock for its lifetime.
class TOutputsLockGuard {
 public:
  TOutputsLockGuard() { TBroadcastSettings::EnterCS(); }
  ~TOutputsLockGuard() { TBroadcastSettings::LeaveCS(); }
  TOutputsLockGuard(const TOutputsLockGuard&) = delete;
  TOutputsLockGuard& operator=(const TOutputsLockGuard&) = delete;
};

// ---------------------------------------------------------------------------
// The equaliser's band centres.
class TEQBands;

class TEQBandsBand : public platform::forms::Persistent {
 public:
  explicit TEQBandsBand(TEQBands* collection = nullptr) : FCollection(collection) {}

  BRENVOY_KEY(std::int32_t, CenterFreq, 0)

 public:
  TEQBands* Collection() const { return FCollection; }
  std::string_view ClassName() const override { return "TEQBandsBand"; }
  void Publish(platform::forms::PropertyVisitor& visitor) override;

 private:
  TEQBands* FCollection = nullptr;
};

class TEQBands : public TOwnedCollection<TEQBandsBand, TEQBands> {
 public:
  TEQBandsBand& GetItem(std::size_t index) { return Items(index); }
  // Takes over the source band's centre frequency.
  void SetItem(std::size_t index, const TEQBandsBand& value) {
    Items(index).CenterFreq(value.CenterFreq());
  }
};

// ---------------------------------------------------------------------------
// The plug-in and equaliser settings. Base of the program's "system.ini"
// class, which adds its operations (and any keys after these).
class TSystemIniBase : public platform::forms::Persistent {
 public:
  static constexpr std::array<std::int32_t, 12> kDefaultBandCentres = {
      31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000, 18000, 20000};

  TSystemIniBase();
  ~TSystemIniBase() override;
  TSystemIniBase(const TSystemIniBase&) = delete;
  TSystemIniBase& operator=(const TSystemIniBase&) = delete;

  BRENVOY_KEY(bool, AllowWinampPlugins, false)
  BRENVOY_KEY(bool, AllowVstPlugins, false)
  BRENVOY_KEY(std::int32_t, BandsNum, 10)
  BRENVOY_KEY(float, Bandwidth, 2.5f)
  BRENVOY_KEY(std::int32_t, EQRange, 10)

 public:
  std::vector<std::string>& VSTFolder() { return FVSTFolder; }
  const std::vector<std::string>& VSTFolder() const { return FVSTFolder; }
  TEQBands& EQBands() { return FEQBands; }
  const TEQBands& EQBands() const { return FEQBands; }

  std::string_view ClassName() const override { return "TSystemIniBase"; }
  void Publish(platform::forms::PropertyVisitor& visitor) override;

 private:
  std::vector<std::string> FVSTFolder;
  TEQBands FEQBands;
};

#undef BRENVOY_KEY
#undef BRENVOY_TEXT_KEY

// ---------------------------------------------------------------------------

// n characters, each uniformly from "A" to "Z", from the program-wide
// pseudo-random generator (seeded from the clock on first use). Thread-safe.
std::string RandomLetters(std::int32_t count);

// Module start and end, called from the ordered module list in main():
// the output lock is created here, before any settings object, and freed
// after the last of them (the settings module ends before this one).
void BaseTypeInitialize();
// Second start step: registers TSystemIniBase by class name for the settings
// files (its end step does nothing).
void BaseTypeRegisterClasses();
void BaseTypeFinalize();

// Runs both start steps for its lifetime and the end step after; for tests
// and tools that use the model without the program's module list.
class TBaseTypeModule {
 public:
  TBaseTypeModule() {
    BaseTypeInitialize();
    BaseTypeRegisterClasses();
  }
  ~TBaseTypeModule() { BaseTypeFinalize(); }
  TBaseTypeModule(const TBaseTypeModule&) = delete;
  TBaseTypeModule& operator=(const TBaseTypeModule&) = delete;
};
