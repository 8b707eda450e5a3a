#pragma once

#include <cstdint>
#include <optional>

namespace pc_scancodes {

/// Marks a set-1 scancode that is sent with the 0xE0 prefix (the form SPICE's inputs channel
/// expects: prefix dropped, code ORed with 0x100).
inline constexpr uint16_t extendedFlag = 0x100;

/// The PC set-1 scancode of a Linux evdev key code (linux/input-event-codes.h); none for keys
/// a PC keyboard does not have.
std::optional<uint16_t> fromEvdev(uint32_t evdevCode);

/// The evdev code inside a native scan code of Qt's X11 and Wayland backends (XKB keycodes are
/// evdev + 8); none when the platform gave no scan code.
std::optional<uint32_t> evdevFromNativeScanCode(uint32_t nativeScanCode);

}  // namespace pc_scancodes
