/*
 * Checks the translation from Linux evdev key codes to the set 1 scancodes of a PC keyboard, and
 * the step before it that turns a native scan code into an evdev code. Known pairs are compared
 * one by one, then whole key ranges are searched for gaps and the full code space for collisions.
 * Input that stands for no PC key must give an empty optional, so that callers can tell it from a
 * real code.
 */
#include "ui/display/PcScancodes.h"

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <map>

using namespace pc_scancodes;

// An E0-prefixed key is expected as 0x100 plus its second byte, so one 16-bit value carries both
// forms: left Ctrl is 0x1d, and right Ctrl, sent as E0 1D, is 0x11d. Keypad 7 (0x47) and Home
// (0x147) differ in that bit alone.
TEST(PcScancodesTest, KeysOfEveryGroupHaveTheirSetOneCode) {
    struct Case {
        const char* what;
        uint32_t evdev;
        uint16_t scancode;
    };
    const Case cases[] = {
        {"Escape", KEY_ESC, 0x01},
        {"1", KEY_1, 0x02},
        {"0", KEY_0, 0x0b},
        {"A", KEY_A, 0x1e},
        {"Z", KEY_Z, 0x2c},
        {"Q", KEY_Q, 0x10},
        {"M", KEY_M, 0x32},
        {"Space", KEY_SPACE, 0x39},
        {"Enter", KEY_ENTER, 0x1c},
        {"Backspace", KEY_BACKSPACE, 0x0e},
        {"Tab", KEY_TAB, 0x0f},
        {"F1", KEY_F1, 0x3b},
        {"F10", KEY_F10, 0x44},
        {"F11", KEY_F11, 0x57},
        {"F12", KEY_F12, 0x58},
        {"left Shift", KEY_LEFTSHIFT, 0x2a},
        {"right Shift", KEY_RIGHTSHIFT, 0x36},
        {"left Ctrl", KEY_LEFTCTRL, 0x1d},
        {"left Alt", KEY_LEFTALT, 0x38},
        {"Caps Lock", KEY_CAPSLOCK, 0x3a},
        {"keypad 7", KEY_KP7, 0x47},
        {"keypad 0", KEY_KP0, 0x52},
        {"keypad .", KEY_KPDOT, 0x53},
        {"keypad *", KEY_KPASTERISK, 0x37},
        {"Num Lock", KEY_NUMLOCK, 0x45},
        {"ISO key next to left Shift", KEY_102ND, 0x56},
        // The E0-prefixed keys.
        {"right Ctrl", KEY_RIGHTCTRL, 0x11d},
        {"right Alt", KEY_RIGHTALT, 0x138},
        {"keypad Enter", KEY_KPENTER, 0x11c},
        {"keypad /", KEY_KPSLASH, 0x135},
        {"Up", KEY_UP, 0x148},
        {"Down", KEY_DOWN, 0x150},
        {"Left", KEY_LEFT, 0x14b},
        {"Right", KEY_RIGHT, 0x14d},
        {"Home", KEY_HOME, 0x147},
        {"End", KEY_END, 0x14f},
        {"Page Up", KEY_PAGEUP, 0x149},
        {"Page Down", KEY_PAGEDOWN, 0x151},
        {"Insert", KEY_INSERT, 0x152},
        {"Delete", KEY_DELETE, 0x153},
        {"left Super", KEY_LEFTMETA, 0x15b},
        {"right Super", KEY_RIGHTMETA, 0x15c},
        {"Menu", KEY_COMPOSE, 0x15d},
        {"Print Screen", KEY_SYSRQ, 0x137},
        {"Mute", KEY_MUTE, 0x120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fromEvdev(c.evdev), std::optional<uint16_t>(c.scancode));
    }
}

TEST(PcScancodesTest, WholeLettersDigitsAndFunctionRowsAreCovered) {
    // Letters are listed singly because evdev numbers them by keyboard row, with other keys
    // between the rows.
    for (uint32_t evdev : {KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I, KEY_O,
                           KEY_P, KEY_A, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K,
                           KEY_L, KEY_Z, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M}) {
        EXPECT_TRUE(fromEvdev(evdev)) << evdev;
    }
    for (uint32_t evdev = KEY_1; evdev <= KEY_0; ++evdev) EXPECT_TRUE(fromEvdev(evdev)) << evdev;
    // Stops at F10 because evdev numbers F11 and F12 apart from the first ten; the table above
    // checks those two.
    for (uint32_t evdev = KEY_F1; evdev <= KEY_F10; ++evdev) EXPECT_TRUE(fromEvdev(evdev)) << evdev;
    for (uint32_t evdev = KEY_KP7; evdev <= KEY_KPDOT; ++evdev)
        EXPECT_TRUE(fromEvdev(evdev)) << evdev;
}

// Two keys with one code would make the guest see the wrong key for one of them.
TEST(PcScancodesTest, NoTwoKeysShareACode) {
    std::map<uint16_t, uint32_t> seen;
    // 0x300 is one past KEY_MAX (0x2ff), so the loop tries the whole evdev range.
    for (uint32_t evdev = 0; evdev < 0x300; ++evdev) {
        const auto code = fromEvdev(evdev);
        if (!code) continue;
        // When the code is already taken, emplace leaves the first key in place, and the message
        // can name both keys.
        const auto [it, inserted] = seen.emplace(*code, evdev);
        EXPECT_TRUE(inserted) << "evdev " << evdev << " and " << it->second << " share " << std::hex
                              << *code;
    }
}

TEST(PcScancodesTest, KeysAPcKeyboardLacksHaveNoCode) {
    // 84 is a gap in the evdev numbering, 0x2ff is its highest code and 0xffffffff lies far past
    // it: a large value must be refused, not used as an index.
    for (uint32_t evdev : {uint32_t{KEY_RESERVED}, uint32_t{84}, uint32_t{KEY_MACRO},
                           uint32_t{KEY_MICMUTE}, uint32_t{0x2ff}, uint32_t{0xffffffff}}) {
        EXPECT_EQ(fromEvdev(evdev), std::nullopt) << evdev;
    }
}

TEST(PcScancodesTest, NativeScanCodesAreEvdevPlusEight) {
    EXPECT_EQ(evdevFromNativeScanCode(KEY_DOWN + 8), std::optional<uint32_t>(KEY_DOWN));
    EXPECT_EQ(evdevFromNativeScanCode(9), std::optional<uint32_t>(KEY_ESC));
    // No scan code (offscreen, synthetic events) is not key 0 - 8.
    EXPECT_EQ(evdevFromNativeScanCode(0), std::nullopt);
    // 8 - 8 is 0, KEY_RESERVED, which is no key; the lowest native code with a result is 9.
    EXPECT_EQ(evdevFromNativeScanCode(8), std::nullopt);
}
