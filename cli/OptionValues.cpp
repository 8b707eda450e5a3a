/*
 * Turns the text of command-line options into checked values, with an empty optional for text that
 * doesn't fit, and builds the sentences for refused CPU and memory values. Both refusals state the
 * host's range and share withCurrent for the ending.
 */
#include "OptionValues.h"

#include <QRegularExpression>

namespace option_values {

std::optional<int64_t> positiveCount(const QString& text) {
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok);
    // toLongLong clears ok for text such as "4.5" and for numbers beyond 64 bits. No upper limit
    // is applied here.
    if (!ok || value < 1) return std::nullopt;
    return value;
}

std::optional<DisplayResolution> resolution(const QString& text, int64_t pixelsPerInch) {
    // Five digits at most keep each side within 99999, so the conversions below can't overflow.
    static const QRegularExpression size(
        QStringLiteral("^\\s*(\\d{1,5})\\s*[x×X]\\s*(\\d{1,5})\\s*$"));
    const auto match = size.match(text);
    if (!match.hasMatch()) return std::nullopt;
    const int64_t width = match.captured(1).toLongLong();
    const int64_t height = match.captured(2).toLongLong();
    // The pattern lets zeros through: "0x1080" matches and is refused here.
    if (width < 1 || height < 1) return std::nullopt;
    return DisplayResolution::matching(width, height, pixelsPerInch);
}

std::optional<bool> onOff(const QString& text) {
    const QString t = text.trimmed().toLower();
    if (t == u"on" || t == u"true" || t == u"yes" || t == u"1") return true;
    if (t == u"off" || t == u"false" || t == u"no" || t == u"0") return false;
    return std::nullopt;
}

namespace {

QString withCurrent(QString sentence, int64_t limit, const std::optional<CurrentValue>& current) {
    // With a limit of 8, a current value of 12 adds ", or 12 as “…” has now"; a current value of 8
    // lies in the range and adds nothing.
    if (current && current->value > limit) {
        sentence += QStringLiteral(", or %1 as “%2” has now")
                        .arg(QString::number(current->value), current->machineName);
    }
    return sentence + QLatin1Char('.');
}

}  // namespace

QString cpuCountRefusal(const machine_form::HostChoices& host,
                        const std::optional<CurrentValue>& current) {
    return withCurrent(
        QStringLiteral("--cpus takes a whole number from 1 to %1").arg(host.hostCPULimit),
        host.hostCPULimit, current);
}

QString memoryGBRefusal(const machine_form::HostChoices& host,
                        const std::optional<CurrentValue>& current) {
    return withCurrent(QStringLiteral("--memory takes a whole number of GB from 1 to %1")
                           .arg(host.hostMemoryGBLimit),
                       host.hostMemoryGBLimit, current);
}

}  // namespace option_values
