#pragma once

#include "library/VMListing.h"

#include <QList>
#include <QString>

#include <optional>

#include <variant>

/// Finds the machine a user means by NAME: its name, else its bundle folder's name or path.
/// When names repeat, the folder tells them apart.
namespace machine_resolver {

struct NotFound {
    QString sentence;
};

/// `damaged` serves only the sentence when nothing is found: it names them too.
std::variant<VMListing, NotFound> resolve(const QList<VMListing>& machines, const QString& name,
                                          const QList<DamagedBundle>& damaged = {});
/// The damaged bundle NAME means: its folder's name, with or without the extension, or path.
std::optional<DamagedBundle> resolveDamaged(const QList<DamagedBundle>& damaged,
                                            const QString& name);

}  // namespace machine_resolver
