#pragma once

#include "library/VMListing.h"

#include <QList>
#include <QString>

#include <variant>

/// Finds the machine a user means by NAME: its name, else its bundle folder's name or path.
/// When names repeat, the folder tells them apart.
namespace machine_resolver {

struct NotFound {
    QString sentence;
};

std::variant<VMListing, NotFound> resolve(const QList<VMListing>& machines, const QString& name);

}  // namespace machine_resolver
