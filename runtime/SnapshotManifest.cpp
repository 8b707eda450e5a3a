/*
 * Converts the snapshot manifest between JSON and memory, and answers questions about the tree of
 * disk layers it describes. Each layer names its parent, and the base disk, which is the root, has
 * no record of its own. Decoding first fills the lists and then checks the links between them with
 * the same lookups that callers use. The lookups scan the vectors and hand out pointers into them,
 * so a pointer must not be kept across a change to the list it came from.
 */
#include "SnapshotManifest.h"

#include "library/BundleLayout.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cerrno>

namespace {

/// Stored in files: do not rename.
const QString currentKey = QStringLiteral("current");
const QString layersKey = QStringLiteral("layers");
const QString snapshotsKey = QStringLiteral("snapshots");
const QString fileKey = QStringLiteral("file");
const QString parentKey = QStringLiteral("parent");
const QString identifierKey = QStringLiteral("identifier");
const QString nameKey = QStringLiteral("name");
const QString dateKey = QStringLiteral("date");
const QString layerKey = QStringLiteral("layer");
const QString memoryKey = QStringLiteral("includesMemory");

const QString& base() { return VMBundle::diskFileName; }

bool isLayerName(const QString& name) {
    // 36 is the length of a UUID without braces: 32 digits and 4 hyphens, whose positions are not
    // checked here. A slash can't match, and neither can Disk.img, so no layer can pose as the
    // base.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f-]{36}\\.qcow2$"));
    return pattern.match(name).hasMatch();
}

}  // namespace

bool isSnapshotIdentifier(const QString& text) {
    const QUuid uuid(text);
    // QUuid also parses upper case and braces, so the text has to come back unchanged: “{…}” or
    // “AB…” parses but is written back as “…” or “ab…” and is refused.
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == text;
}

Error snapshotsDamaged() {
    return Error(Error::fileDomain, EINVAL,
                 QStringLiteral("The snapshots of this virtual machine are damaged (“%1/%2” "
                                "can't be read).")
                     .arg(snapshotsFolderName, VMSnapshots::manifestFileName));
}

bool SnapshotManifest::empty() const {
    return layers.empty() && entries.empty() && current == base();
}

const SnapshotManifest::Layer* SnapshotManifest::layer(const QString& file) const {
    for (const Layer& layer : layers)
        if (layer.file == file) return &layer;
    return nullptr;
}

bool SnapshotManifest::knows(const QString& file) const { return file == base() || layer(file); }

QStringList SnapshotManifest::chain(const QString& file) const {
    QStringList names{file};
    QString at = file;
    // A sound chain has at most one name per layer plus the base. With two layers that is 3 names;
    // if the two are each other's parent, the fourth name makes 4 > 3 and the walk throws instead
    // of running forever. For the base itself the loop is skipped and the list holds just that
    // name.
    while (at != base()) {
        const Layer* below = layer(at);
        if (!below || names.size() > qsizetype(layers.size()) + 1) throw snapshotsDamaged();
        at = below->parent;
        names << at;
    }
    return names;
}

std::vector<QString> SnapshotManifest::children(const QString& file) const {
    std::vector<QString> found;
    for (const Layer& layer : layers)
        if (layer.parent == file) found.push_back(layer.file);
    return found;
}

const SnapshotManifest::Entry* SnapshotManifest::entry(const QString& identifier) const {
    for (const Entry& entry : entries)
        if (entry.snapshot.identifier == identifier) return &entry;
    return nullptr;
}

// Says nothing about layers stacked on top: one that is neither current nor held by a snapshot may
// still be the parent of another, which children() tells.
bool SnapshotManifest::referenced(const QString& file) const {
    return file == current || std::any_of(entries.begin(), entries.end(),
                                          [&](const Entry& e) { return e.layer == file; });
}

SnapshotManifest SnapshotManifest::decode(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) throw snapshotsDamaged();
    const QJsonObject root = document.object();
    SnapshotManifest manifest;
    // Absent keys and wrong types give empty values here instead of errors. An empty current name
    // is neither the base nor a layer, so the last check refuses it.
    manifest.current = root.value(currentKey).toString();
    for (const QJsonValue& value : root.value(layersKey).toArray()) {
        const QJsonObject object = value.toObject();
        Layer layer{object.value(fileKey).toString(), object.value(parentKey).toString()};
        // A second layer of the same name would be out of reach, as layer() returns the first
        // match. The parent is not checked yet because it may be listed after its child.
        if (!isLayerName(layer.file) || manifest.layer(layer.file)) throw snapshotsDamaged();
        manifest.layers.push_back(layer);
    }
    for (const QJsonValue& value : root.value(snapshotsKey).toArray()) {
        const QJsonObject object = value.toObject();
        Entry entry;
        entry.snapshot.identifier = object.value(identifierKey).toString();
        entry.snapshot.name = object.value(nameKey).toString();
        entry.snapshot.date =
            QDateTime::fromString(object.value(dateKey).toString(), Qt::ISODateWithMs);
        entry.snapshot.includesMemory = object.value(memoryKey).toBool();
        entry.layer = object.value(layerKey).toString();
        if (!isSnapshotIdentifier(entry.snapshot.identifier) || !entry.snapshot.date.isValid())
            throw snapshotsDamaged();
        manifest.entries.push_back(entry);
    }
    // Needs the complete list of layers. chain() is called only for its exception, and its result
    // is dropped.
    for (const Layer& layer : manifest.layers) {
        if (!manifest.knows(layer.parent)) throw snapshotsDamaged();
        manifest.chain(layer.file);  // no loops
    }
    // A snapshot may hold Disk.img once the machine runs on an overlay, but not while current is
    // still Disk.img.
    for (const Entry& entry : manifest.entries) {
        // The layer under the running disk changes as the guest writes.
        if (!manifest.knows(entry.layer) || entry.layer == manifest.current)
            throw snapshotsDamaged();
    }
    if (!manifest.knows(manifest.current)) throw snapshotsDamaged();
    return manifest;
}

// Checks nothing, so the caller must keep the tree in order, or decode() will refuse the result.
// Dates are written in UTC, which keeps the moment the same when the computer's time zone changes.
QByteArray SnapshotManifest::encode() const {
    QJsonArray layerArray;
    for (const Layer& layer : layers)
        layerArray.append(QJsonObject{{fileKey, layer.file}, {parentKey, layer.parent}});
    QJsonArray entryArray;
    for (const Entry& entry : entries) {
        entryArray.append(
            QJsonObject{{identifierKey, entry.snapshot.identifier},
                        {nameKey, entry.snapshot.name},
                        {dateKey, entry.snapshot.date.toUTC().toString(Qt::ISODateWithMs)},
                        {memoryKey, entry.snapshot.includesMemory},
                        {layerKey, entry.layer}});
    }
    return QJsonDocument(QJsonObject{{currentKey, current},
                                     {layersKey, layerArray},
                                     {snapshotsKey, entryArray}})
        .toJson(QJsonDocument::Indented);
}
