/*
 * Compares the symbol and text pairs that settingsSummaryItems() derives from a listing with the
 * expected ones. Three machines go through it: a Linux guest checked as a whole list, a macOS
 * guest, and one whose display follows the window and whose disk size is not given. The later two
 * are checked item by item through textOf().
 */
#include "UITestFixture.h"
#include "ui/runner/RunnerSettingsSummary.h"

namespace {

// Finds an item by its symbol, so a check does not depend on the item's position. The marker for a
// missing item differs from an empty text, which would mean that the item is there but blank.
QString textOf(const QList<SettingsSummaryItem>& items, const QString& symbol) {
    for (const auto& item : items)
        if (item.symbol == symbol) return item.text;
    return QStringLiteral("<none>");
}

}  // namespace

class RunnerSettingsSummaryTest : public UITestFixture {};

TEST_F(RunnerSettingsSummaryTest, ItemsDescribeTheMachine) {
    MachineOptions linux;
    linux.cpuCount = 1;
    linux.memorySizeInBytes = 8 * bytesPerGB;
    linux.diskBytes = 64 * bytesPerGB;
    const VMListing one = addMachine(QStringLiteral("One"), linux);
    // The whole list is compared, so the order counts as well. One CPU gives the singular "1
    // Core"; the size and the fixed resolution come from the options' defaults.
    EXPECT_EQ(settingsSummaryItems(one),
              (QList<SettingsSummaryItem>{
                  {QStringLiteral("shippingbox"), QStringLiteral("Linux")},
                  {QStringLiteral("cpu"), QStringLiteral("1 Core")},
                  {QStringLiteral("memorychip"), QStringLiteral("8 GB")},
                  {QStringLiteral("internaldrive"), QStringLiteral("64 GB")},
                  {QStringLiteral("display"), QStringLiteral("1920 × 1080")},
                  {QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("Fixed")},
              }));

    MachineOptions mac;
    mac.guestOS = GuestOS::macOS;
    mac.cpuCount = 4;
    mac.width = 2560;
    mac.height = 1600;
    mac.dynamicResolution = true;  // never shown for macOS
    const auto macItems = settingsSummaryItems(addMachine(QStringLiteral("Mac"), mac));
    // One item fewer than for Linux: the resolution mode is left out although the option is set.
    EXPECT_EQ(macItems.size(), 5);
    EXPECT_EQ(macItems.first(),
              (SettingsSummaryItem{QStringLiteral("apple.logo"), QStringLiteral("macOS")}));
    EXPECT_EQ(textOf(macItems, QStringLiteral("cpu")), QStringLiteral("4 Cores"));
    EXPECT_EQ(textOf(macItems, QStringLiteral("display")), QStringLiteral("2560 × 1600"));
    EXPECT_EQ(textOf(macItems, QStringLiteral("arrow.up.left.and.arrow.down.right")),
              QStringLiteral("<none>"));

    MachineOptions matching;
    matching.dynamicResolution = true;
    // Without a disk size the item stays in the list and shows a dash.
    matching.diskBytes.reset();
    const auto matchingItems = settingsSummaryItems(addMachine(QStringLiteral("Dyn"), matching));
    EXPECT_EQ(textOf(matchingItems, QStringLiteral("arrow.up.left.and.arrow.down.right")),
              QStringLiteral("Matches window"));
    EXPECT_EQ(textOf(matchingItems, QStringLiteral("internaldrive")), QStringLiteral("—"));
}
