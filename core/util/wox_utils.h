#pragma once
// The program's toolbox: the address grammar of an output's server text, the
// property copy of settings objects, and the utility routines.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/BaseType.h"
#include "platform/forms/persistent.h"

// ---------------------------------------------------------------------------
// Property copy

class TCopyObject {
 public:
  // Copies every stored key of a plain kind (flags, numbers, enumerations and
  // texts; no collections or text lists) from source to dest, which must be
  // of the same class.
  static void CopyPublished(platform::forms::Persistent& source,
                            platform::forms::Persistent& dest);

  template <class T>
  static void Copy(const T& source, T& dest) {
    CopyPublished(const_cast<T&>(source), dest);
  }
  // An output: its stored keys plus Listeners and PeakListeners; none of its
  // run-time fields, so a detached copy can be taken under the lock.
  static void Copy(const TBroadcastOutput& source, TBroadcastOutput& dest);
};
