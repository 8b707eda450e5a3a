#pragma once

// Lets GoogleTest print run states and Qt strings readably in failure messages.

#include "runtime/VMRunState.h"

#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const VMRunState& state, std::ostream* os) {
    *os << debugDescription(state).toStdString();
}

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[' << ('"' + list.join("\", \"") + '"').toStdString() << ']';
}
