#pragma once

#include "VMSnapshots.h"
#include "library/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

/// What a bundle's Snapshots/Snapshots.json says: the disk's layers, the snapshots and the
/// layer the machine runs on. The file comes with the bundle, so decoding checks every name in
/// it to be a plain file name of ours (no path in it leads outside the bundle) and the layers
/// to form a tree rooted in Disk.img.
struct SnapshotManifest {
    struct Layer {
        QString file;
        QString parent;

        friend bool operator==(const Layer&, const Layer&) = default;
    };
    struct Entry {
        VMSnapshot snapshot;
        QString layer;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    QString current = VMBundle::diskFileName;
    std::vector<Layer> layers;
    std::vector<Entry> entries;

    /// Throws snapshotsDamaged() for anything but a manifest as described above.
    static SnapshotManifest decode(const QByteArray& data);
    QByteArray encode() const;

    bool empty() const;
    const Layer* layer(const QString& file) const;
    /// Disk.img or one of the layers.
    bool knows(const QString& file) const;
    /// From `file` down to Disk.img; throws snapshotsDamaged() when it does not get there.
    QStringList chain(const QString& file) const;
    std::vector<QString> children(const QString& file) const;
    const Entry* entry(const QString& identifier) const;
    /// The machine runs on it or a snapshot holds it.
    bool referenced(const QString& file) const;

    friend bool operator==(const SnapshotManifest&, const SnapshotManifest&) = default;
};

/// Whether the text is a snapshot's identifier as Halvern writes it: a UUID, lower case,
/// without braces.
bool isSnapshotIdentifier(const QString& text);

/// The error for snapshots whose files are not as Halvern left them.
Error snapshotsDamaged();
