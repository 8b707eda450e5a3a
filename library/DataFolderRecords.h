#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

/// A file of one-line records this computer keeps for itself in $XDG_DATA_HOME/halvern/,
/// outside every bundle. Every Halvern process of this user changes it under one lock, so two
/// changing it at once both keep their change.
class DataFolderRecords {
public:
    /// `fileName` is stored in files: do not rename. A file larger than `maxBytes` is not ours.
    DataFolderRecords(QString fileName, qint64 maxBytes);

    QString path() const;
    /// The records; none when the file is missing or can't be read, for then it vouches for
    /// nothing.
    QList<QByteArray> read() const;
    /// Reads the records, lets `change` edit them, and writes them back atomically when they
    /// changed. Throws Error, its sentence beginning with `failure`.
    void update(const std::function<void(QList<QByteArray>&)>& change,
                const QString& failure) const;

private:
    QString m_fileName;
    qint64 m_maxBytes;
};
