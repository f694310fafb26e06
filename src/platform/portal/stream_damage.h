#pragma once

#include <cstdint>

#include "platform/screen_capture.h"

namespace velanto::platform::portal {

// The changes of a stream whose compositor sends a frame only when something
// on the screen changed: no new frame since the last call means nothing did,
// said without a look at the picture. A new frame says nothing of where (the
// caller compares), and neither does the first call or a stream that has
// sent nothing yet (sequence 0). `lastSeen` is the caller's record of the
// sequence at its previous call.
inline Damage takeStreamDamage(std::uint64_t sequence, std::uint64_t& lastSeen) {
  Damage damage;
  damage.known = sequence != 0 && sequence == lastSeen;
  lastSeen = sequence;
  return damage;
}

}  // namespace velanto::platform::portal
