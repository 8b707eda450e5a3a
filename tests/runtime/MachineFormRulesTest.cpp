/*
 * Checks the rules behind a machine's form: which CPU counts and memory sizes are offered under
 * given limits, how a value outside the offered list is merged in, and how a name is shortened or
 * replaced by a fallback. The tests call these functions directly and compare whole lists or
 * strings, so the order of the choices counts as well.
 */
#include "library/VMMetadata.h"
#include "runtime/MachineFormRules.h"

#include <QThread>

#include <gtest/gtest.h>

using namespace machine_form;

namespace {
std::vector<int64_t> v(std::initializer_list<int64_t> values) { return values; }
}  // namespace

TEST(MachineFormRules, CpuCountChoicesByHostLimit) {
    EXPECT_EQ(cpuCountChoices(8), v({1, 2, 4, 6, 8}));
    // The limit itself is not added when it falls between steps: 9 gives the same list as 8.
    EXPECT_EQ(cpuCountChoices(9), v({1, 2, 4, 6, 8}));
    EXPECT_EQ(cpuCountChoices(1), v({1}));
    EXPECT_EQ(cpuCountChoices(2), v({1, 2}));
}

TEST(MachineFormRules, HostCpuLimitIsTheEngineMaximumAtMostTheActiveProcessors) {
    ConfigurationLimits limits{1, 1000, 0, 0};
    EXPECT_EQ(hostChoices(limits).hostCPULimit, QThread::idealThreadCount());
    limits.maximumCPUCount = 1;
    EXPECT_EQ(hostChoices(limits).hostCPULimit, 1);
    EXPECT_EQ(hostChoices(limits).cpuCountChoices, v({1}));
}

TEST(MachineFormRules, MemoryChoicesByEngineMaximum) {
    const uint64_t GiB = bytesPerGB;
    EXPECT_EQ(memoryGBChoices(48 * GiB), v({1, 2, 4, 8, 16, 32}));
    EXPECT_EQ(memoryGBChoices(8 * GiB), v({1, 2, 4, 8}));
    // One byte short of 8 GiB drops the 8, because a choice has to fit whole under the maximum.
    EXPECT_EQ(memoryGBChoices(8 * GiB - 1), v({1, 2, 4}));
    EXPECT_EQ(memoryGBChoices(1024 * GiB), v({1, 2, 4, 8, 16, 32, 64, 128}));
    EXPECT_EQ(memoryGBChoices(GiB / 2), v({}));
}

TEST(MachineFormRules, ChoicesKeepTheCurrentValue) {
    EXPECT_EQ(choicesIncluding(cpuCountChoices(8), 3), v({1, 2, 3, 4, 6, 8}));
    EXPECT_EQ(choicesIncluding(cpuCountChoices(8), 4), v({1, 2, 4, 6, 8}));
    // The kept value goes to its sorted place, 12 between 8 and 16, not to the end.
    EXPECT_EQ(choicesIncluding(v({1, 2, 4, 8, 16}), 12), v({1, 2, 4, 8, 12, 16}));
    EXPECT_EQ(choicesIncluding(v({1, 2}), 64), v({1, 2, 64}));
}

TEST(MachineFormRules, NameCapCountsUserPerceivedCharacters) {
    const QString fifty(50, QLatin1Char('a'));
    EXPECT_EQ(cappedName(fifty), QString(40, QLatin1Char('a')));
    EXPECT_EQ(cappedName(QString(40, QLatin1Char('b'))), QString(40, QLatin1Char('b')));
    // An emoji is two UTF-16 units and "e" + combining acute two code points: one character each.
    QString emoji;
    for (int i = 0; i < 41; ++i) emoji += QString::fromUtf8("😀");
    // 40 emoji of two UTF-16 units each make 80; a cap at 40 units would have left 20 of them.
    EXPECT_EQ(cappedName(emoji).size(), 80);
    QString accented;
    for (int i = 0; i < 45; ++i) accented += QString::fromUtf8("e\u0301");
    EXPECT_EQ(cappedName(accented).size(), 80);
}

TEST(MachineFormRules, EffectiveNameTrimsAndFallsBack) {
    EXPECT_EQ(effectiveName(QStringLiteral("  Ubuntu \n"), QStringLiteral("Old")),
              QStringLiteral("Ubuntu"));
    EXPECT_EQ(effectiveName(QStringLiteral("   "), QStringLiteral("Old")), QStringLiteral("Old"));
}
