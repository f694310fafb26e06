/*
 * Collects the keysyms the current keyboard layout can produce, so that text can be checked before
 * it is typed. compositorKeymap() opens a short Wayland connection of its own and goes from
 * registry to seat to keymap text in three round trips, with SeatProbe carrying the results out of
 * the callbacks. load() compiles that text with xkbcommon, or the default names when there is
 * none, and XkbLayoutKeys copies the keysyms into a set that outlives the keymap.
 */
#include "platform/portal/layout_keys.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_set>

namespace velanto::platform::portal {
namespace {

struct SeatProbe {
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  std::string keymap;
  bool hasKeyboard = false;
};

void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* probe = static_cast<SeatProbe*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      // The text ends in a NUL that size counts; strnlen leaves it out and still stops at size if
      // there is none.
      probe->keymap.assign(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size));
      munmap(map, size);
    }
  }
  // The descriptor belongs to the receiver, so it is closed for an unused format or a failed mmap
  // too.
  close(fd);
}
void onEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onRepeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboard = {onKeymap, onEnter, onLeave, onKey, onModifiers, onRepeat};

void onCapabilities(void* data, wl_seat*, uint32_t caps) {
  static_cast<SeatProbe*>(data)->hasKeyboard = (caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
}
void onName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {onCapabilities, onName};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* probe = static_cast<SeatProbe*>(data);
  // The first seat announced is the one asked; later ones are passed over.
  if (probe->seat != nullptr || std::string(interface) != wl_seat_interface.name) return;
  // Capped at 2, the version that added the name event, so kSeat has a handler for both events the
  // seat can send.
  probe->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 2 ? version : 2));
  wl_seat_add_listener(probe->seat, &kSeat, probe);
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {onGlobal, onGlobalRemove};

// The seat keyboard's keymap text, or empty.
std::string compositorKeymap() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return {};
  SeatProbe probe;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &probe);
  wl_display_roundtrip(display);
  if (probe.seat != nullptr) {
    // The seat was bound during the first round trip, so its capabilities arrive with this one.
    // They must be known before the next step: asking a seat that never had a keyboard for one is
    // a protocol error.
    wl_display_roundtrip(display);
    if (probe.hasKeyboard) {
      probe.keyboard = wl_seat_get_keyboard(probe.seat);
      wl_keyboard_add_listener(probe.keyboard, &kKeyboard, &probe);
      wl_display_roundtrip(display);
      wl_keyboard_destroy(probe.keyboard);
    }
    wl_seat_destroy(probe.seat);
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return probe.keymap;
}

class XkbLayoutKeys final : public LayoutKeys {
 public:
  explicit XkbLayoutKeys(xkb_keymap* keymap) {
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap), max = xkb_keymap_max_keycode(keymap);
    for (xkb_keycode_t code = min; code <= max; ++code) {
      // Index 0 is the first layout. A code with no key has 0 levels and adds nothing; on a US
      // layout the A key adds "a" from level 0 and "A" from level 1.
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
        for (int i = 0; i < n; ++i) keysyms_.insert(syms[i]);
      }
    }
  }
  bool typeable(std::uint32_t keysym) const override { return keysyms_.count(keysym) != 0; }

 private:
  std::unordered_set<std::uint32_t> keysyms_;
};

}  // namespace

std::unique_ptr<LayoutKeys> LayoutKeys::load() {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (context == nullptr) return nullptr;
  xkb_keymap* keymap = nullptr;
  if (const std::string text = compositorKeymap(); !text.empty())
    keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  // Also reached when the compositor's text does not compile. If this fails as well, load()
  // returns null and the caller has nothing to check against.
  if (keymap == nullptr) keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::unique_ptr<LayoutKeys> keys;
  if (keymap != nullptr) {
    keys = std::make_unique<XkbLayoutKeys>(keymap);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return keys;
}

// "ñ" (U+00F1) gives 0xf1 and U+1F600 gives 0x101f600. A character without a keysym gives 0, which
// callers must treat as not typeable.
std::uint32_t keysymOfCharacter(char32_t c) { return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c)); }

}  // namespace velanto::platform::portal
