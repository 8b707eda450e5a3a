#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

/// The platform symbols the views name ("play.fill", "trash", …) and the icons that show them:
/// the desktop's icon theme where it has a fitting freedesktop icon, a bundled one (drawn from
/// pictures rendered at build time, see RasterIcons.h) otherwise.
namespace symbols {

/// The freedesktop icon name tried first; empty when no standard name fits the symbol.
QString themeIconName(const QString& symbol);
/// The icon for a symbol. An unknown symbol gives a null icon.
QIcon icon(const QString& symbol);
/// Every symbol the table knows, for checks that each one shows.
QStringList knownSymbols();

}  // namespace symbols
