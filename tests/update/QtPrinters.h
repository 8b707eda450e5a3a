/*
 * Prints Qt strings, addresses and check outcomes legibly. GoogleTest finds these overloads by
 * argument-dependent lookup, so they must stay in the global namespace, where QString, QUrl and
 * UpdateCheckResult are declared.
 */
#pragma once

#include "update/UpdateCheckResult.h"

#include <QString>
#include <QUrl>

#include <ostream>

// Readable values in GoogleTest's failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QUrl& url, std::ostream* os) { *os << url.toString().toStdString(); }
inline void PrintTo(UpdateCheckResult::Outcome outcome, std::ostream* os) {
    switch (outcome) {
        case UpdateCheckResult::Outcome::upToDate:
            *os << "upToDate";
            break;
        case UpdateCheckResult::Outcome::updateAvailable:
            *os << "updateAvailable";
            break;
        case UpdateCheckResult::Outcome::failed:
            *os << "failed";
            break;
    }
}
