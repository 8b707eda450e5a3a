/*
 * Works out what the machine forms offer and how they word it: lists of CPU counts, memory sizes
 * and resolutions, the texts for their rows, and the rules for names. The functions keep no state.
 * hostChoices builds the lists from the engine's limits, and choicesIncluding and
 * resolutionChoices add a machine's present value to such a list.
 */
#include "MachineFormPieces.h"

#include "VMMetadata.h"

#include <QCoreApplication>
#include <QTextBoundaryFinder>
#include <QThread>

#include <algorithm>

namespace machine_form {

HostChoices hostChoices(const ConfigurationLimits& limits) {
    HostChoices choices;
    // Set first, since the next line builds the list from it: an engine maximum of 16 on a host
    // with 12 threads gives 12, and the choices 1, 2, 4, 6, 8, 10, 12.
    choices.hostCPULimit = std::min<int64_t>(limits.maximumCPUCount, QThread::idealThreadCount());
    choices.cpuCountChoices = cpuCountChoices(choices.hostCPULimit);
    choices.memoryGBChoices = memoryGBChoices(limits.maximumMemorySize);
    return choices;
}

std::vector<int64_t> cpuCountChoices(int64_t limit) {
    // 1 is there whatever the limit, even 0. An odd limit is not offered itself: 7 gives 1, 2, 4,
    // 6.
    std::vector<int64_t> choices{1};
    for (int64_t n = 2; n <= limit; n += 2) choices.push_back(n);
    return choices;
}

std::vector<int64_t> memoryGBChoices(uint64_t maximumMemoryBytes) {
    std::vector<int64_t> choices;
    for (int64_t gb : {1, 2, 4, 8, 16, 32, 64, 128}) {
        // Compared in bytes, as 64-bit numbers. A maximum below 1 GB leaves the list empty.
        if (uint64_t(gb) * bytesPerGB <= maximumMemoryBytes) choices.push_back(gb);
    }
    return choices;
}

std::vector<int64_t> choicesIncluding(std::vector<int64_t> choices, int64_t current) {
    choices.push_back(current);
    std::sort(choices.begin(), choices.end());
    // unique drops only neighbours that are equal, hence the sort before it. Adding 3 to 1, 2, 4
    // gives 1, 2, 3, 4; adding 4 changes nothing.
    choices.erase(std::unique(choices.begin(), choices.end()), choices.end());
    return choices;
}

std::vector<DisplayResolution> resolutionChoices(const DisplayResolution& current) {
    std::vector<DisplayResolution> choices = DisplayResolution::presets();
    if (std::find(choices.begin(), choices.end(), current) == choices.end())
        choices.push_back(current);
    return choices;
}

QString cpuCountLabel(int64_t count) {
    if (count == 1) return QCoreApplication::translate("MachineForm", "1 Core");
    // The text is translated before the number goes in, so one translation serves every count.
    return QCoreApplication::translate("MachineForm", "%1 Cores").arg(count);
}

QString memoryLabel(int64_t gb) {
    return QCoreApplication::translate("MachineForm", "%1 GB").arg(gb);
}

QString resolutionLabel(const DisplayResolution& resolution) {
    // The label goes in last, so a "%1" inside it would stay as it is.
    return QStringLiteral("%1 \u00D7 %2 \u2014 %3")
        .arg(resolution.widthInPixels)
        .arg(resolution.heightInPixels)
        .arg(resolution.label);
}

QString dynamicResolutionTitle() {
    return QCoreApplication::translate("MachineForm", "Match Resolution to Window");
}

QString dynamicResolutionCaption() {
    return QCoreApplication::translate("MachineForm",
                                       "Requires a guest agent in the VM (e.g. spice-vdagent).");
}

QString guestSymbol(GuestOS guestOS) {
    return guestOS == GuestOS::macOS ? QStringLiteral("apple.logo") : QStringLiteral("shippingbox");
}

QString memorySizeText(uint64_t bytes) {
    // Rounded to the nearest whole number: 7.6 GB reads "8 GB", and 0.4 GB reads "0 GB".
    return QString::asprintf("%.0f GB", double(bytes) / double(bytesPerGB));
}

QString displaySizeText(const VMMetadata& metadata) {
    return QStringLiteral("%1 \u00D7 %2")
        .arg(metadata.displayWidthInPixels)
        .arg(metadata.displayHeightInPixels);
}

QString resolutionModeText(bool dynamicResolution) {
    return dynamicResolution ? QCoreApplication::translate("MachineForm", "Matches window")
                             : QCoreApplication::translate("MachineForm", "Fixed");
}

QString diskSizeText(std::optional<uint64_t> bytes) {
    if (!bytes) return QStringLiteral("\u2014");
    const double gb = double(*bytes) / double(bytesPerGB);
    // The unit is chosen before rounding: 1023.7 GB reads "1024 GB", while 1700 GB, about 1.66 TB,
    // reads "2 TB".
    if (gb >= 1024) return QString::asprintf("%.0f TB", gb / 1024);
    return QString::asprintf("%.0f GB", gb);
}

QString diskSizeText(const VMListing& listing) {
    return diskSizeText(listing.bundle.diskLogicalSize());
}

QString cappedName(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) {
        // The finder stands at the end of the cluster just counted, in the UTF-16 units that
        // left() takes, so an emoji made of several units is never split. Text of exactly 40
        // clusters comes back whole.
        if (++count == nameCharacterLimit) return text.left(finder.position());
    }
    return text;
}

QString effectiveName(const QString& typed, const QString& fallback) {
    const QString trimmed = typed.trimmed();
    return trimmed.isEmpty() ? fallback : trimmed;
}

}  // namespace machine_form
