#pragma once

#include "AppcastVersion.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

/// One release listed in an appcast.
struct AppcastItem {
    AppcastVersion version;
    /// The version as users see it ("2.1 Beta"); the version's own text when the feed gives none.
    QString displayVersion;
    QString title;
    /// Invalid when the item has no readable publication date.
    QDateTime publicationDate;
    /// Empty when absent or not a permitted web address.
    QUrl releaseNotesURL;
    /// The page where the release is downloaded; empty when absent or not a permitted web
    /// address.
    QUrl downloadURL;
};

/// An RSS 2.0 feed of releases with the appcast extensions: per item a version and display
/// version (as elements or as attributes of the enclosure), a release-notes link, a publication
/// date, and the download page as the item's link (the enclosure's address when it has none).
struct Appcast {
    /// The items whose version could be read, in feed order.
    std::vector<AppcastItem> items;

    /// The item with the highest version (the first of equals); null when there are no items.
    const AppcastItem* newestItem() const;
};

/// None when the data is not such a feed: not well-formed XML, a document type declaration,
/// a root other than <rss>, no <channel>, or items none of which has a readable version.
std::optional<Appcast> parseAppcast(const QByteArray& data);
