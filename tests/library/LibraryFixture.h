#pragma once

#include "library/VMLibrary.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

/// A library folder in a temporary directory, with HOME and XDG_DATA_HOME pointed inside it
/// so that nothing a test does reaches the real home or the real Trash.
class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        qputenv("HOME", QFile::encodeName(temp.filePath("home")));
        qputenv("XDG_DATA_HOME", QFile::encodeName(temp.filePath("home/.local/share")));
        QDir().mkpath(temp.filePath("home/.local/share"));
        root = temp.filePath("HalvernVMs");
    }

    QUrl rootURL() const { return QUrl::fromLocalFile(root); }

    static VMMetadata linuxMachine(const QString& name) {
        VMMetadata m;
        m.name = name;
        m.guestOS = GuestOS::linux;
        m.cpuCount = 2;
        m.memorySizeInBytes = 4 * bytesPerGB;
        m.displayWidthInPixels = 1920;
        m.displayHeightInPixels = 1080;
        m.pixelsPerInch = 80;
        m.needsInstall = true;
        m.installerMediaPath = QStringLiteral("/tmp/installer.iso");
        m.dynamicResolution = true;
        return m;
    }

    /// Writes a bundle directory `dirName` holding Config.json with `contents`.
    void writeRawBundle(const QString& dirName, const QByteArray& contents) const {
        QDir().mkpath(root + "/" + dirName);
        QFile file(root + "/" + dirName + "/Config.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

    VMBundle writeBundle(const QString& dirName, const VMMetadata& metadata) const {
        VMBundle bundle{QUrl::fromLocalFile(root + "/" + dirName)};
        bundle.createDirectory();
        bundle.writeMetadata(metadata);
        return bundle;
    }

    QStringList bundleNames() const {
        return QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                    QDir::Name);
    }

    QTemporaryDir temp;
    QString root;
};
