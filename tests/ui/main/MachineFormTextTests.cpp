/*
 * Checks the texts and resolution rows of the machine form without any widgets: numbers and sizes
 * go in, and the exact wording shown to the user comes out.
 */
#include "runtime/MachineFormRules.h"
#include "ui/common/MachineFormText.h"

#include <gtest/gtest.h>

using namespace machine_form;

// 1920 × 1080 is recognised as a preset despite its density of 144, so no row is added. 1000 × 700
// matches none and becomes one extra row at the end.
TEST(MachineFormText, ResolutionChoicesAddACustomSizeLast) {
    const auto& presets = DisplayResolution::presets();
    EXPECT_EQ(resolutionChoices(DisplayResolution::matching(1920, 1080, 144)), presets);
    const auto custom = DisplayResolution::matching(1000, 700, 96);
    const auto withCustom = resolutionChoices(custom);
    ASSERT_EQ(withCustom.size(), presets.size() + 1);
    EXPECT_EQ(withCustom.back(), custom);
    EXPECT_EQ(resolutionLabel(withCustom.back()), QString::fromUtf8("1000 × 700 — Custom"));
}

// Only a count of exactly 1 takes the singular, so 0 reads "0 Cores".
TEST(MachineFormText, RowTexts) {
    EXPECT_EQ(cpuCountLabel(1), QStringLiteral("1 Core"));
    EXPECT_EQ(cpuCountLabel(4), QStringLiteral("4 Cores"));
    EXPECT_EQ(cpuCountLabel(0), QStringLiteral("0 Cores"));
    EXPECT_EQ(memoryLabel(16), QStringLiteral("16 GB"));
    EXPECT_EQ(resolutionLabel(DisplayResolution::presets()[3]),
              QString::fromUtf8("1920 × 1080 — Full HD (1080p)"));
    EXPECT_EQ(dynamicResolutionTitle(), QStringLiteral("Match Resolution to Window"));
    EXPECT_EQ(dynamicResolutionCaption(),
              QStringLiteral("Requires a guest agent in the VM (e.g. spice-vdagent)."));
}

// The unit changes at exactly 1024 GiB. One byte less is still divided by GiB and rounds to "1024
// GB", and a missing size gives a dash instead of "0 GB".
TEST(MachineFormText, DiskSizeText) {
    const uint64_t GiB = bytesPerGB;
    struct Case {
        std::optional<uint64_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {std::nullopt, "—"},
        {64 * GiB, "64 GB"},
        {1024 * GiB, "1 TB"},
        {1024 * GiB - 1, "1024 GB"},  // just under 1 TiB still counts in GB, and rounds up
        {1536 * GiB, "2 TB"},         // %.0f rounds half to even
        {0, "0 GB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(diskSizeText(c.bytes), QString::fromUtf8(c.text)) << c.text;
}
