/*
 * Translates Linux evdev key codes into PC set-1 scancodes for the guest's keyboard. The pairs in
 * kTable are spread at compile time into kIndex, an array addressed by evdev code in which 0 means
 * no scancode. A key event's native scan code goes first through evdevFromNativeScanCode() and its
 * result through fromEvdev(); either can come back empty, and then there is nothing to send. The
 * data is constant, so the functions share no changing state.
 */
#include "PcScancodes.h"

#include <linux/input-event-codes.h>

#include <array>
#include <utility>

namespace pc_scancodes {
namespace {

// Folds the prefix into the code as bit 8: e0(0x1c), the keypad's Enter, is 0x11c, which keeps it
// apart from the main Enter, 0x1c.
constexpr uint16_t e0(uint16_t code) { return extendedFlag | code; }

// A table rather than arithmetic: evdev codes follow set 1 only up to the keypad, and every
// key past that (arrows, the right-hand modifiers, the keypad's Enter and "/", media keys)
// needs the 0xE0 prefix with an unrelated code.
constexpr std::pair<uint16_t, uint16_t> kTable[] = {
    {KEY_ESC, 0x01},
    {KEY_1, 0x02},
    {KEY_2, 0x03},
    {KEY_3, 0x04},
    {KEY_4, 0x05},
    {KEY_5, 0x06},
    {KEY_6, 0x07},
    {KEY_7, 0x08},
    {KEY_8, 0x09},
    {KEY_9, 0x0a},
    {KEY_0, 0x0b},
    {KEY_MINUS, 0x0c},
    {KEY_EQUAL, 0x0d},
    {KEY_BACKSPACE, 0x0e},
    {KEY_TAB, 0x0f},
    {KEY_Q, 0x10},
    {KEY_W, 0x11},
    {KEY_E, 0x12},
    {KEY_R, 0x13},
    {KEY_T, 0x14},
    {KEY_Y, 0x15},
    {KEY_U, 0x16},
    {KEY_I, 0x17},
    {KEY_O, 0x18},
    {KEY_P, 0x19},
    {KEY_LEFTBRACE, 0x1a},
    {KEY_RIGHTBRACE, 0x1b},
    {KEY_ENTER, 0x1c},
    {KEY_LEFTCTRL, 0x1d},
    {KEY_A, 0x1e},
    {KEY_S, 0x1f},
    {KEY_D, 0x20},
    {KEY_F, 0x21},
    {KEY_G, 0x22},
    {KEY_H, 0x23},
    {KEY_J, 0x24},
    {KEY_K, 0x25},
    {KEY_L, 0x26},
    {KEY_SEMICOLON, 0x27},
    {KEY_APOSTROPHE, 0x28},
    {KEY_GRAVE, 0x29},
    {KEY_LEFTSHIFT, 0x2a},
    {KEY_BACKSLASH, 0x2b},
    {KEY_Z, 0x2c},
    {KEY_X, 0x2d},
    {KEY_C, 0x2e},
    {KEY_V, 0x2f},
    {KEY_B, 0x30},
    {KEY_N, 0x31},
    {KEY_M, 0x32},
    {KEY_COMMA, 0x33},
    {KEY_DOT, 0x34},
    {KEY_SLASH, 0x35},
    {KEY_RIGHTSHIFT, 0x36},
    {KEY_KPASTERISK, 0x37},
    {KEY_LEFTALT, 0x38},
    {KEY_SPACE, 0x39},
    {KEY_CAPSLOCK, 0x3a},
    {KEY_F1, 0x3b},
    {KEY_F2, 0x3c},
    {KEY_F3, 0x3d},
    {KEY_F4, 0x3e},
    {KEY_F5, 0x3f},
    {KEY_F6, 0x40},
    {KEY_F7, 0x41},
    {KEY_F8, 0x42},
    {KEY_F9, 0x43},
    {KEY_F10, 0x44},
    {KEY_NUMLOCK, 0x45},
    {KEY_SCROLLLOCK, 0x46},
    {KEY_KP7, 0x47},
    {KEY_KP8, 0x48},
    {KEY_KP9, 0x49},
    {KEY_KPMINUS, 0x4a},
    {KEY_KP4, 0x4b},
    {KEY_KP5, 0x4c},
    {KEY_KP6, 0x4d},
    {KEY_KPPLUS, 0x4e},
    {KEY_KP1, 0x4f},
    {KEY_KP2, 0x50},
    {KEY_KP3, 0x51},
    {KEY_KP0, 0x52},
    {KEY_KPDOT, 0x53},
    {KEY_102ND, 0x56},
    {KEY_F11, 0x57},
    {KEY_F12, 0x58},
    {KEY_KPEQUAL, 0x59},
    {KEY_KPJPCOMMA, 0x5c},
    {KEY_F13, 0x64},
    {KEY_F14, 0x65},
    {KEY_F15, 0x66},
    {KEY_KATAKANAHIRAGANA, 0x70},
    {KEY_RO, 0x73},
    {KEY_HENKAN, 0x79},
    {KEY_MUHENKAN, 0x7b},
    {KEY_YEN, 0x7d},
    {KEY_KPCOMMA, 0x7e},
    {KEY_PREVIOUSSONG, e0(0x10)},
    {KEY_NEXTSONG, e0(0x19)},
    {KEY_KPENTER, e0(0x1c)},
    {KEY_RIGHTCTRL, e0(0x1d)},
    {KEY_MUTE, e0(0x20)},
    {KEY_CALC, e0(0x21)},
    {KEY_PLAYPAUSE, e0(0x22)},
    {KEY_STOPCD, e0(0x24)},
    {KEY_VOLUMEDOWN, e0(0x2e)},
    {KEY_VOLUMEUP, e0(0x30)},
    {KEY_HOMEPAGE, e0(0x32)},
    {KEY_KPSLASH, e0(0x35)},
    {KEY_SYSRQ, e0(0x37)},
    {KEY_RIGHTALT, e0(0x38)},
    // Pause travels as E0 46, which QEMU turns back into its Pause key.
    {KEY_PAUSE, e0(0x46)},
    {KEY_HOME, e0(0x47)},
    {KEY_UP, e0(0x48)},
    {KEY_PAGEUP, e0(0x49)},
    {KEY_LEFT, e0(0x4b)},
    {KEY_RIGHT, e0(0x4d)},
    {KEY_END, e0(0x4f)},
    {KEY_DOWN, e0(0x50)},
    {KEY_PAGEDOWN, e0(0x51)},
    {KEY_INSERT, e0(0x52)},
    {KEY_DELETE, e0(0x53)},
    {KEY_LEFTMETA, e0(0x5b)},
    {KEY_RIGHTMETA, e0(0x5c)},
    {KEY_COMPOSE, e0(0x5d)},
    {KEY_POWER, e0(0x5e)},
    {KEY_SLEEP, e0(0x5f)},
    {KEY_WAKEUP, e0(0x63)},
    {KEY_SEARCH, e0(0x65)},
    {KEY_BOOKMARKS, e0(0x66)},
    {KEY_REFRESH, e0(0x67)},
    {KEY_STOP, e0(0x68)},
    {KEY_FORWARD, e0(0x69)},
    {KEY_BACK, e0(0x6a)},
    {KEY_COMPUTER, e0(0x6b)},
    {KEY_MAIL, e0(0x6c)},
    {KEY_MEDIA, e0(0x6d)},
};

// Indexed by evdev code for a constant-time lookup on every key event.
constexpr uint32_t kMaxEvdev = KEY_MEDIA;
// The extra element makes kMaxEvdev itself a valid index. KEY_MEDIA is the highest evdev code in
// the table; a row with a higher one needs kMaxEvdev raised, or the constant evaluation fails and
// the build stops.
constexpr std::array<uint16_t, kMaxEvdev + 1> buildIndex() {
    // The braces zero every element, which is what marks codes without a row as unmapped.
    std::array<uint16_t, kMaxEvdev + 1> index{};
    // If two rows named the same evdev code, the later one would win without a warning.
    for (const auto& [evdev, scancode] : kTable) index[evdev] = scancode;
    return index;
}
// Being constexpr, the array is finished before the program runs and costs nothing at startup.
constexpr auto kIndex = buildIndex();

}  // namespace

std::optional<uint16_t> fromEvdev(uint32_t evdevCode) {
    // The range test has to come first, as it guards the array access. Zero can stand for “no key”
    // because no row of the table uses it as a scancode.
    if (evdevCode > kMaxEvdev || kIndex[evdevCode] == 0) return std::nullopt;
    return kIndex[evdevCode];
}

// Only removes the offset and does not check that the key is known: 300 gives 292, which
// fromEvdev() then rejects as out of range.
std::optional<uint32_t> evdevFromNativeScanCode(uint32_t nativeScanCode) {
    constexpr uint32_t xkbOffset = 8;
    // Native code 38 gives 30, KEY_A, which fromEvdev() maps to 0x1e. Codes up to 8 are refused: 8
    // would give evdev 0, which is no key, and smaller ones would wrap round to huge unsigned
    // values.
    if (nativeScanCode <= xkbOffset) return std::nullopt;
    return nativeScanCode - xkbOffset;
}

}  // namespace pc_scancodes
