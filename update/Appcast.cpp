/*
 * Turns the bytes of an RSS feed into release items in one forward pass over the XML stream.
 * parseAppcast walks the root, channel and items, readItem collects one item's fields, and the
 * helpers trim text, shorten what is displayed and drop addresses the policy refuses. Each step
 * must consume its element up to the matching end tag, because the loops rely on the reader's
 * position to tell siblings from children. An item without a readable version is dropped, while an
 * XML error rejects the whole feed.
 */
#include "Appcast.h"

#include "UpdateURLPolicy.h"

#include <QXmlStreamReader>

namespace {

// Feed text ends up in labels; nobody needs more than this to recognise a release.
constexpr qsizetype longestShownText = 80;

// Line breaks and runs of white space become single spaces first. The cut leaves room for the
// ellipsis: of 100 characters the first 79 are kept, which gives 80 with the mark.
QString shownText(const QString& text) {
    const QString simplified = text.simplified();
    if (simplified.size() <= longestShownText) return simplified;
    return simplified.left(longestShownText - 1) + QChar(0x2026);
}

// Core RSS names count only outside a namespace, so an extension's own title or link element is
// not taken for the item's.
bool isPlain(const QXmlStreamReader& xml, QLatin1StringView name) {
    return xml.namespaceUri().isEmpty() && xml.name() == name;
}

// The appcast extensions live in a namespace of their own; which one is the feed's business.
bool isExtension(const QXmlStreamReader& xml, QLatin1StringView name) {
    return !xml.namespaceUri().isEmpty() && xml.name() == name;
}

// Strict mode makes a malformed address invalid instead of repairing it. A refused address becomes
// an empty QUrl, so the item stays and merely lacks that link.
QUrl permittedURL(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    return isPermittedUpdateURL(url) ? url : QUrl();
}

QString text(QXmlStreamReader& xml) {
    return xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
}

// Expects the reader on the item's start tag and leaves it on the end tag, even when no item
// results, since the version is judged only after the loop. When a field occurs twice, the last
// one wins.
std::optional<AppcastItem> readItem(QXmlStreamReader& xml) {
    QString versionText, displayVersion, title, link, releaseNotes, pubDate;
    QString enclosureURL, enclosureVersion, enclosureDisplayVersion;
    while (xml.readNextStartElement()) {
        if (isPlain(xml, QLatin1StringView("title"))) {
            title = text(xml);
        } else if (isPlain(xml, QLatin1StringView("link"))) {
            link = text(xml);
        } else if (isPlain(xml, QLatin1StringView("pubDate"))) {
            pubDate = text(xml);
        } else if (isPlain(xml, QLatin1StringView("enclosure"))) {
            for (const QXmlStreamAttribute& attribute : xml.attributes()) {
                const bool extension = !attribute.namespaceUri().isEmpty();
                if (!extension && attribute.name() == u"url")
                    enclosureURL = attribute.value().toString();
                else if (extension && attribute.name() == u"version")
                    enclosureVersion = attribute.value().toString();
                else if (extension && attribute.name() == u"shortVersionString")
                    enclosureDisplayVersion = attribute.value().toString();
            }
            // Reading attributes does not consume the element. Without this, the loop would next
            // meet the enclosure's end tag and stop before the item's remaining fields.
            xml.skipCurrentElement();
        } else if (isExtension(xml, QLatin1StringView("version"))) {
            versionText = text(xml);
        } else if (isExtension(xml, QLatin1StringView("shortVersionString"))) {
            displayVersion = text(xml);
        } else if (isExtension(xml, QLatin1StringView("releaseNotesLink"))) {
            releaseNotes = text(xml);
        } else {
            xml.skipCurrentElement();
        }
    }

    // The enclosure's version is used only when the element is absent or empty: an element saying
    // "abc" drops the item even if the enclosure says "2.0".
    const auto version =
        AppcastVersion::parse(versionText.isEmpty() ? enclosureVersion : versionText);
    if (!version) return std::nullopt;
    if (displayVersion.isEmpty()) displayVersion = enclosureDisplayVersion;
    if (displayVersion.isEmpty()) displayVersion = version->text();

    AppcastItem item{*version,
                     shownText(displayVersion),
                     shownText(title),
                     QDateTime::fromString(pubDate, Qt::RFC2822Date),
                     permittedURL(releaseNotes),
                     permittedURL(link.isEmpty() ? enclosureURL : link)};
    return item;
}

// Moves to the root element. A document type declaration is refused: RSS needs none, and it is
// how entity-expansion attacks get in.
bool readToRoot(QXmlStreamReader& xml) {
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
            case QXmlStreamReader::StartElement:
                return true;
            case QXmlStreamReader::DTD:
            case QXmlStreamReader::Invalid:
                return false;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

// The pointer refers into items, so it holds only until that vector changes or is destroyed.
const AppcastItem* Appcast::newestItem() const {
    const AppcastItem* newest = nullptr;
    for (const AppcastItem& item : items)
        if (!newest || item.version > newest->version) newest = &item;
    return newest;
}

std::optional<Appcast> parseAppcast(const QByteArray& data) {
    QXmlStreamReader xml(data);
    if (!readToRoot(xml) || !isPlain(xml, QLatin1StringView("rss"))) return std::nullopt;

    Appcast appcast;
    bool hasChannel = false;
    int itemCount = 0;
    while (xml.readNextStartElement()) {
        if (!isPlain(xml, QLatin1StringView("channel"))) {
            xml.skipCurrentElement();
            continue;
        }
        hasChannel = true;
        while (xml.readNextStartElement()) {
            if (!isPlain(xml, QLatin1StringView("item"))) {
                xml.skipCurrentElement();
                continue;
            }
            ++itemCount;
            if (auto item = readItem(xml)) appcast.items.push_back(std::move(*item));
        }
    }
    // Read to the end so that damage after the last item is noticed too.
    while (!xml.atEnd() && !xml.hasError()) xml.readNext();

    if (xml.hasError() || !hasChannel) return std::nullopt;
    // A channel without items is a valid, empty feed, but one with three items of which none could
    // be read is refused.
    if (itemCount > 0 && appcast.items.empty()) return std::nullopt;
    return appcast;
}
