/*
 * Checks the plain functions behind the machine form: which CPU, memory and resolution choices are
 * offered, how they are worded, and how names are cut and trimmed. No widgets are involved; limits
 * and values go in, and lists or texts come out. The choice lists are built from the host's limits
 * first, and choicesIncluding() then adds the machine's own value.
 */
#include "MachineFormPieces.h"

#include <QThread>

#include <gtest/gtest.h>

using namespace machine_form;

namespace {
// Lets a list be written inside the EXPECT macros: a bare braced list is not an expression there,
// and the parentheses keep its commas from splitting the macro's arguments.
std::vector<int64_t> v(std::initializer_list<int64_t> values) { return values; }
}  // namespace

// The list stops at the last step that fits, so 9 gives the same rows as 8 and the limit itself is
// not added.
TEST(MachineFormPieces, CpuCountChoicesByHostLimit) {
    EXPECT_EQ(cpuCountChoices(8), v({1, 2, 4, 6, 8}));
    EXPECT_EQ(cpuCountChoices(9), v({1, 2, 4, 6, 8}));
    EXPECT_EQ(cpuCountChoices(1), v({1}));
    EXPECT_EQ(cpuCountChoices(2), v({1, 2}));
}

// The smaller of the two numbers wins. The first check relies on the test computer having no more
// than 1000 threads.
TEST(MachineFormPieces, HostCpuLimitIsTheEngineMaximumAtMostTheActiveProcessors) {
    ConfigurationLimits limits{1, 1000, 0, 0};
    EXPECT_EQ(hostChoices(limits).hostCPULimit, QThread::idealThreadCount());
    limits.maximumCPUCount = 1;
    EXPECT_EQ(hostChoices(limits).hostCPULimit, 1);
    EXPECT_EQ(hostChoices(limits).cpuCountChoices, v({1}));
}

// A size is offered only if it fits completely: one byte under 8 GiB drops the 8. The list ends at
// 128 however much is allowed, and is empty below 1 GiB.
TEST(MachineFormPieces, MemoryChoicesByEngineMaximum) {
    const uint64_t GiB = bytesPerGB;
    EXPECT_EQ(memoryGBChoices(48 * GiB), v({1, 2, 4, 8, 16, 32}));
    EXPECT_EQ(memoryGBChoices(8 * GiB), v({1, 2, 4, 8}));
    EXPECT_EQ(memoryGBChoices(8 * GiB - 1), v({1, 2, 4}));
    EXPECT_EQ(memoryGBChoices(1024 * GiB), v({1, 2, 4, 8, 16, 32, 64, 128}));
    EXPECT_EQ(memoryGBChoices(GiB / 2), v({}));
}

// The value goes in by size, is not repeated when already present, and may exceed the host's
// largest choice, as 64 does here.
TEST(MachineFormPieces, ChoicesKeepTheCurrentValue) {
    EXPECT_EQ(choicesIncluding(cpuCountChoices(8), 3), v({1, 2, 3, 4, 6, 8}));
    EXPECT_EQ(choicesIncluding(cpuCountChoices(8), 4), v({1, 2, 4, 6, 8}));
    EXPECT_EQ(choicesIncluding(v({1, 2, 4, 8, 16}), 12), v({1, 2, 4, 8, 12, 16}));
    EXPECT_EQ(choicesIncluding(v({1, 2}), 64), v({1, 2, 64}));
}

// A density of 144 does not make 1920 × 1080 custom; only the size decides.
TEST(MachineFormPieces, ResolutionChoicesAddACustomSizeLast) {
    const auto& presets = DisplayResolution::presets();
    EXPECT_EQ(resolutionChoices(DisplayResolution::matching(1920, 1080, 144)), presets);
    const auto custom = DisplayResolution::matching(1000, 700, 96);
    const auto withCustom = resolutionChoices(custom);
    ASSERT_EQ(withCustom.size(), presets.size() + 1);
    EXPECT_EQ(withCustom.back(), custom);
    EXPECT_EQ(resolutionLabel(withCustom.back()), QString::fromUtf8("1000 × 700 — Custom"));
}

TEST(MachineFormPieces, RowTexts) {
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

TEST(MachineFormPieces, DiskSizeText) {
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

TEST(MachineFormPieces, NameCapCountsUserPerceivedCharacters) {
    const QString fifty(50, QLatin1Char('a'));
    EXPECT_EQ(cappedName(fifty), QString(40, QLatin1Char('a')));
    EXPECT_EQ(cappedName(QString(40, QLatin1Char('b'))), QString(40, QLatin1Char('b')));
    // An emoji is two UTF-16 units and "e" + combining acute two code points: one character each.
    QString emoji;
    // 41 emoji take 82 UTF-16 units; cutting to 40 characters leaves 80. Counting units instead
    // would keep only 20 emoji.
    for (int i = 0; i < 41; ++i) emoji += QString::fromUtf8("😀");
    EXPECT_EQ(cappedName(emoji).size(), 80);
    QString accented;
    // 45 pairs are 90 units, and the 40 that remain take 80, with no accent parted from its
    // letter.
    for (int i = 0; i < 45; ++i) accented += QString::fromUtf8("e\u0301");
    EXPECT_EQ(cappedName(accented).size(), 80);
}

// Line breaks are trimmed like spaces, and a name with nothing left gives the fallback.
TEST(MachineFormPieces, EffectiveNameTrimsAndFallsBack) {
    EXPECT_EQ(effectiveName(QStringLiteral("  Ubuntu \n"), QStringLiteral("Old")),
              QStringLiteral("Ubuntu"));
    EXPECT_EQ(effectiveName(QStringLiteral("   "), QStringLiteral("Old")), QStringLiteral("Old"));
}
