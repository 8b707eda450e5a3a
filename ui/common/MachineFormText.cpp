/*
 * Turns machine settings and sizes into the strings and symbol names the views show. The functions
 * are independent and keep no state. Sentences and unit labels meant for translation go through
 * the "MachineForm" context, while plain sizes and dimensions are formatted directly.
 */
#include "MachineFormText.h"

#include "library/VMMetadata.h"

#include <QCoreApplication>

namespace machine_form {

QString cpuCountLabel(int64_t count) {
    // One needs its own singular string; other counts, zero included, use the plural, as in "4
    // Cores".
    if (count == 1) return QCoreApplication::translate("MachineForm", "1 Core");
    return QCoreApplication::translate("MachineForm", "%1 Cores").arg(count);
}

QString memoryLabel(int64_t gb) {
    return QCoreApplication::translate("MachineForm", "%1 GB").arg(gb);
}

QString resolutionLabel(const DisplayResolution& resolution) {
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

// Divides as floating point and rounds to the nearest whole number, so 7.8 GB shows as "8 GB"
// where integer division would give 7.
QString memorySizeText(uint64_t bytes) {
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
    // No value means the size is unknown, which is kept distinct from a real size of zero, shown
    // as "0 GB".
    if (!bytes) return QStringLiteral("\u2014");
    const double gb = double(*bytes) / double(bytesPerGB);
    // The unit is chosen before rounding: 512 GB stays "512 GB", 2048 GB becomes "2 TB".
    if (gb >= 1024) return QString::asprintf("%.0f TB", gb / 1024);
    return QString::asprintf("%.0f GB", gb);
}

// Goes through the overload above, so a listing's size is worded like any other.
QString diskSizeText(const VMListing& listing) {
    return diskSizeText(listing.bundle.diskLogicalSize());
}

}  // namespace machine_form
