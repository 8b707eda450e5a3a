/*
 * Turns an Error and its direct cause into a diagnostic report and a sentence for the user. The
 * report's lines for the error and for its cause come from the same two helpers, so they read
 * alike.
 */
#include "InstallFailureReport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cstdio>

namespace install_failure {

namespace {

QString domainAndCode(const Error& error) {
    return QStringLiteral("domain=%1 code=%2").arg(error.domain()).arg(error.code());
}

}  // namespace

QString renderUserInfo(const Error& error) {
    QJsonObject info = QJsonObject::fromVariantMap(error.userInfo());
    // Inserted after the map's entries, so it replaces one of the same name in userInfo().
    info.insert(QStringLiteral("localizedDescription"), error.localizedDescription());
    if (const Error* underlying = error.underlying())
        info.insert(QStringLiteral("underlyingError"), domainAndCode(*underlying));
    // Compact JSON escapes line feeds inside strings, so a description of several lines still
    // takes one.
    return QString::fromUtf8(QJsonDocument(info).toJson(QJsonDocument::Compact));
}

QStringList reportLines(const Error& error) {
    const QString dash = QStringLiteral("\u2014");
    QStringList lines{
        QStringLiteral("macOS install failed ") + dash + QLatin1Char(' ') + domainAndCode(error),
        QStringLiteral("  userInfo: ") + renderUserInfo(error),
    };
    // A cause of the cause gets no lines of its own, but its domain and code still show as
    // “underlyingError” in the last line.
    if (const Error* underlying = error.underlying()) {
        lines << QStringLiteral("  underlying ") + dash + QLatin1Char(' ') +
                     domainAndCode(*underlying)
              << QStringLiteral("  underlying userInfo: ") + renderUserInfo(*underlying);
    }
    return lines;
}

void reportFailure(const Error& error) {
    for (const QString& line : reportLines(error)) {
        const QByteArray bytes = line.toUtf8() + '\n';
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    }
    std::fflush(stdout);
}

QString failureMessage(const Error& error) {
    const QString& description = error.localizedDescription();
    const Error* underlying = error.underlying();
    if (!underlying) return description;
    // File errors already end with their reason.
    const QString suffix =
        QStringLiteral(" (") + underlying->localizedDescription() + QLatin1Char(')');
    // With the cause “Disk full”, “Write failed” becomes “Write failed (Disk full)”, while a
    // description already ending that way is returned unchanged.
    return description.endsWith(suffix) ? description : description + suffix;
}

}  // namespace install_failure
