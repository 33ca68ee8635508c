/*
 * Gives the broadcast model its behaviour: outputs get their identity on creation, each settings
 * class passes its fields to a visitor, and one process-wide mutex covers the outputs.
 * BaseTypeInitialize has to run before anything takes that mutex, since OutputsLock ends the
 * process when it is absent. Each Publish hands over key names paired with the fields themselves,
 * so a single list per class defines both the keys and their order. Texts that a constructor fills
 * in are published with that same constant, which keeps the two places in step.
 */
#include "core/model/BaseType.h"

#include "platform/forms/class_registry.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

namespace {

using platform::forms::KeyRule;
using platform::forms::PropertyVisitor;

// The output lock lives in storage that needs no start-up code of its own
// (an empty optional is constant-initialised); BaseTypeInitialize creates the
// mutex in it and BaseTypeFinalize destroys it. Both run on the main thread
// while no other thread of the program exists.
std::optional<std::recursive_mutex> gOutputsLock;

// Serial numbers of outputs created in a collection.
std::atomic<std::int32_t> gNextOutputID{0};

constexpr std::int32_t kListenerHistorySize = 60;
// Four letters give 26^4 = 456,976 possible IDs, so a clash within one collection is rare and a
// retry seldom needed.
constexpr std::int32_t kEncoderIDLength = 4;

KeyRule SecretKey() {
  KeyRule rule;
  rule.secret = true;
  return rule;
}

// For texts that do not start out empty: the value given here must be the one the constructor puts
// in the field.
KeyRule TextWithConstructorValue(std::string_view value) {
  KeyRule rule;
  rule.textConstructorValue = value;
  return rule;
}

// Space and all control characters count as blank. The unsigned type matters: bytes of 0x80 and
// above, as in UTF-8 text, would be negative in a signed char and pass as blank.
bool IsBlank(unsigned char c) { return c <= ' '; }

}  // namespace

// ---------------------------------------------------------------------------

std::string RandomLetters(std::int32_t count) {
  // Guards the generator, which all threads share and which changes with every letter drawn.
  static std::mutex generatorMutex;
  static std::mt19937 generator(static_cast<std::mt19937::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> letter('A', 'Z');

  std::string result;
  // Zero or a negative count gives an empty text; testing before reserve keeps a negative count
  // from becoming a huge size.
  if (count <= 0) return result;
  result.reserve(static_cast<std::size_t>(count));
  std::lock_guard lock(generatorMutex);
  for (std::int32_t i = 0; i < count; ++i) result.push_back(static_cast<char>(letter(generator)));
  return result;
}

void BaseTypeInitialize() {
  // A repeated call keeps the existing mutex; emplacing again would destroy one that may be held.
  if (!gOutputsLock) gOutputsLock.emplace();
}

void BaseTypeRegisterClasses() {
  platform::forms::RegisterClass("TSystemIniBase", [] { return std::make_unique<TSystemIniBase>(); });
}

void BaseTypeFinalize() { gOutputsLock.reset(); }

// ---------------------------------------------------------------------------
// TBroadcastOutput

TBroadcastOutput::TBroadcastOutput(TBroadcastOutputs* collection)
    : EncNotifyObj(std::make_unique<TEncoderNotifyData>()),
      Q(std::make_unique<TWoxQueue<TBOListeners>>()),
      FCollection(collection) {
  Q->SetSize(kListenerHistorySize);
  if (FCollection) {
    // fetch_add returns the value before the increment, so the first output gets 0, and two
    // threads can't get the same number.
    FID = gNextOutputID.fetch_add(1);
    // Add appends the item only after this constructor returns, so the search sees just the
    // earlier outputs.
    PickUniqueEncoderID();
  }
}

TBroadcastOutput::~TBroadcastOutput() = default;

// Draws IDs until no other item has the same one. It needs a collection, so the constructor calls
// it only when there is one.
void TBroadcastOutput::PickUniqueEncoderID() {
  const auto takenByAnother = [this](const std::string& id) {
    for (std::size_t i = 0; i < FCollection->Count(); ++i) {
      const TBroadcastOutput& other = FCollection->Items(i);
      if (&other != this && other.EncoderID() == id) return true;
    }
    return false;
  };
  do {
    FEncoderID = RandomLetters(kEncoderIDLength);
  } while (takenByAnother(FEncoderID));
}

// A shorter text is compared as far as it goes, so "WM" or an empty server gives false without an
// exception.
bool TBroadcastOutput::IsWMA() const { return FsServer.compare(0, 3, "WMA") == 0; }

// An empty sServer also counts as stats only, because the loop then finds nothing to reject.
bool TBroadcastOutput::StatsOnly() const {
  for (char c : FsServer) {
    if (!IsBlank(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Searched on each call because moving or deleting items shifts positions; ID stays the same.
std::int32_t TBroadcastOutput::Index() const {
  return FCollection ? FCollection->IndexOf(this) : -1;
}

void TBroadcastOutput::Publish(PropertyVisitor& v) {
  v.Bool("bEnabled", FbEnabled);
  v.Bool("bPublic", FbPublic);
  v.Text("sServer", FsServer);
  v.Text("sPassword", FsPassword, SecretKey());
  v.Text("sAdminPassword", FsAdminPassword, SecretKey());
  v.Int("iFormat", FiFormat);
  v.Int("iBitrate", FiBitrate);
  v.Int("iEncoding", FiEncoding);
  v.Int("iSampleRate", FiSampleRate);
  v.Int("iChannels", FiChannels);
  v.Int("ReconnectMS", FReconnectMS);
  v.Bool("OverrideInfo", FOverrideInfo);
  v.Text("sStreamTitle", FsStreamTitle);
  v.Text("sStreamUrl", FsStreamUrl);
  v.Text("sStreamGenre", FsStreamGenre);
  v.Text("sStreamDescription", FsStreamDescription);
  v.Text("sBroadcastICQ", FsBroadcastICQ);
  v.Text("sBroadcastAIM", FsBroadcastAIM);
  v.Text("sBroadcastIRC", FsBroadcastIRC);
  v.Text("sDisplayName", FsDisplayName);
  v.Bool("bDoNotSendMetadata", FbDoNotSendMetadata);
  v.Bool("bUseCustomTitleFormat", FbUseCustomTitleFormat);
  v.Text("sCustomTitleFormat", FsCustomTitleFormat);
  v.Text("sRelayAddress", FsRelayAddress);
  v.Int("iRelayType", FiRelayType);
  v.Bool("bUseRelay", FbUseRelay);
  v.Text("sRelayMount", FsRelayMount);
  // A visitor that writes to the field replaces the random ID picked at creation.
  v.Text("EncoderID", FEncoderID);
}

// ---------------------------------------------------------------------------
// TCustomEncoder, TEQBandsBand

void TCustomEncoder::Publish(PropertyVisitor& v) {
  v.Text("Name", FName);
  v.Text("CommandLine", FCommandLine);
  v.Text("ContentType", FContentType);
}

void TEQBandsBand::Publish(PropertyVisitor& v) { v.Int("CenterFreq", FCenterFreq); }

// ---------------------------------------------------------------------------
// TBroadcastSettings

TBroadcastSettings::TBroadcastSettings()
    : FsStreamTitle(kDefaultStreamTitle),
      FsStreamUrl(kDefaultStreamUrl),
      FsStreamGenre(kDefaultStreamGenre),
      FEncLame(kDefaultEncLame),
      FEncAacp(kDefaultEncAacp) {}

TBroadcastSettings::~TBroadcastSettings() = default;

std::recursive_mutex& TBroadcastSettings::OutputsLock() {
  // Dereferencing an empty optional is undefined, so a missing mutex stops the program with a
  // message instead.
  if (!gOutputsLock) {
    std::fputs("The output lock is used outside the BaseType module's lifetime.\n", stderr);
    std::abort();
  }
  return *gOutputsLock;
}

// The owning thread may enter again, but needs one LeaveCS for each EnterCS before other threads
// can get in.
void TBroadcastSettings::EnterCS() { OutputsLock().lock(); }

void TBroadcastSettings::LeaveCS() { OutputsLock().unlock(); }

void TBroadcastSettings::UpdateEncoderStatus() {
  TOutputsLockGuard lock;
  for (std::size_t i = 0; i < FBOutputs.Count(); ++i) {
    TBroadcastOutput& output = FBOutputs.Items(i);
    // Tested before the feed thread, so an output that is switched off shows "off" even while
    // ReaderThrd is still set.
    if (!output.bEnabled() || !FbEnableBroadcast) {
      output.Status = "off";
    } else if (output.ReaderThrd) {
      output.Status = "active";
    } else {
      output.Status = "idle";
    }
  }
}

void TBroadcastSettings::Publish(PropertyVisitor& v) {
  v.Bool("bEnableBroadcast", FbEnableBroadcast);
  v.Collection("BOutputs", FBOutputs);
  v.Text("sStreamTitle", FsStreamTitle, TextWithConstructorValue(kDefaultStreamTitle));
  v.Text("sStreamUrl", FsStreamUrl, TextWithConstructorValue(kDefaultStreamUrl));
  v.Text("sStreamGenre", FsStreamGenre, TextWithConstructorValue(kDefaultStreamGenre));
  v.Text("sStreamDescription", FsStreamDescription);
  v.Text("sBroadcastICQ", FsBroadcastICQ);
  v.Text("sBroadcastAIM", FsBroadcastAIM);
  v.Text("sBroadcastIRC", FsBroadcastIRC);
  v.Text("StationLogo", FStationLogo);
  v.Bool("SendTrackArtwork", FSendTrackArtwork);
  v.Bool("PlayIntro", FPlayIntro);
  v.Text("IntroFile", FIntroFile);
  v.Bool("ReconnectImmediatelyFirstTime", FReconnectImmediatelyFirstTime);
  v.Int("InternalServerBufferSizeMs", FInternalServerBufferSizeMs);
  v.Text("EncLame", FEncLame, TextWithConstructorValue(kDefaultEncLame));
  v.Text("EncAacp", FEncAacp, TextWithConstructorValue(kDefaultEncAacp));
  v.Collection("CustomEncoders", FCustomEncoders);
}

// ---------------------------------------------------------------------------
// TSystemIniBase

TSystemIniBase::TSystemIniBase() {
  // Adds twelve bands in ascending order, 31 to 20000, while BandsNum starts at 10; the two are
  // set separately.
  for (std::int32_t centre : kDefaultBandCentres) FEQBands.Add().CenterFreq(centre);
}

TSystemIniBase::~TSystemIniBase() = default;

void TSystemIniBase::Publish(PropertyVisitor& v) {
  v.Bool("AllowWinampPlugins", FAllowWinampPlugins);
  v.Bool("AllowVstPlugins", FAllowVstPlugins);
  v.Strings("VSTFolder", FVSTFolder);
  v.Int("BandsNum", FBandsNum);
  // Already holds the twelve default bands when visited, so loaded bands would follow them unless
  // the collection is cleared first.
  v.Collection("EQBands", FEQBands);
  v.Single("Bandwidth", FBandwidth);
  v.Int("EQRange", FEQRange);
}
