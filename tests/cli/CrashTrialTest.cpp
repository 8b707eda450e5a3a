// Edits, renames and creates by halvernctl killed at random moments: after every kill the
// library must be whole.
#include "library/VMLibrary.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <iostream>

namespace {

constexpr int machineCount = 3;
constexpr int trials = 240;

class CrashTrialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        library = temp.filePath("Library");
        QFile iso(temp.filePath("installer.iso"));
        ASSERT_TRUE(iso.open(QIODevice::WriteOnly));
        iso.write("ISO");
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", temp.filePath("home"));
        env.insert("XDG_DATA_HOME", temp.filePath("home/.local/share"));
        return env;
    }

    QStringList withLibrary(QStringList args) const {
        args.prepend(library);
        args.prepend("--library");
        return args;
    }

    QByteArray runToEnd(const QStringList& args) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(HALVERNCTL_PATH, withLibrary(args));
        EXPECT_TRUE(process.waitForFinished(120'000));
        EXPECT_EQ(process.exitCode(), 0)
            << args.join(' ').toStdString() << ": " << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput();
    }

    /// Starts the command and kills it after `delay`; whether it had ended by then.
    bool runAndKill(const QStringList& args, std::chrono::microseconds delay) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(HALVERNCTL_PATH, withLibrary(args));
        EXPECT_TRUE(process.waitForStarted(60'000));
        QThread::usleep(delay.count());
        const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(0);
        process.kill();
        process.waitForFinished(60'000);
        return ended;
    }

    QTemporaryDir temp;
    QString library;
};

QString pooledName(int machine, int variant) {
    return QStringLiteral("M%1-%2").arg(machine).arg(QChar(u'a' + variant));
}

TEST_F(CrashTrialTest, EveryKillLeavesTheLibraryWhole) {
    for (int m = 0; m < machineCount; ++m)
        runToEnd({"create", "--name", pooledName(m, 0), "--iso", temp.filePath("installer.iso"),
                  "--disk", "1"});

    // How long one edit takes here: kills are spread over that time.
    QElapsedTimer timer;
    timer.start();
    runToEnd({"edit", pooledName(0, 0), "--cpus", "2"});
    const qint64 span = std::max<qint64>(timer.nsecsElapsed() / 1000, 1000);

    QRandomGenerator random(QRandomGenerator::global()->generate());
    QStringList current;
    for (int m = 0; m < machineCount; ++m) current << pooledName(m, 0);
    int interrupted = 0;
    int created = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        const int m = random.bounded(machineCount);
        QStringList args;
        const int kind = random.bounded(10);
        if (kind < 6) {
            args = {"edit", current[m], "--name", pooledName(m, random.bounded(3))};
        } else if (kind < 9) {
            args = {"edit", current[m], "--cpus", QString::number(1 + random.bounded(4))};
        } else {
            args = {"create",
                    "--name",
                    QStringLiteral("New %1").arg(trial),
                    "--iso",
                    temp.filePath("installer.iso"),
                    "--disk",
                    "1"};
        }
        if (!runAndKill(args, std::chrono::microseconds(random.bounded(span)))) ++interrupted;

        // Listing reads every bundle (and sweeps what a killed creation left).
        const QJsonArray machines = QJsonDocument::fromJson(runToEnd({"list", "--json"})).array();
        const QStringList folders =
            QDir(library).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        ASSERT_EQ(machines.size(), folders.size()) << folders.join(", ").toStdString();
        int pooled = 0;
        for (const auto& value : machines) {
            const QJsonObject machine = value.toObject();
            const QString name = machine.value("name").toString();
            const QString path = machine.value("bundlePath").toString();
            const QString folder = QFileInfo(path).fileName();
            EXPECT_EQ(QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                      (QStringList{"Config.json", "Disk.img"}))
                << folder.toStdString();
            if (!name.startsWith('M')) continue;
            ++pooled;
            // The settings and the folder belong to the same machine: the folder has the
            // name's folder name, or (killed between the write and the move) an earlier one.
            EXPECT_TRUE(folder.startsWith(name.left(3)))
                << folder.toStdString() << " " << name.toStdString();
            current[name.mid(1, 1).toInt()] = name;
        }
        ASSERT_EQ(pooled, machineCount);
        created = int(machines.size()) - machineCount;
    }
    // One more save of each machine brings every folder in step with its name.
    for (int m = 0; m < machineCount; ++m) {
        // Two values: one of them is a change, whatever the machine has now.
        for (const char* cpus : {"5", "6"}) runToEnd({"edit", current[m], "--cpus", cpus});
    }
    VMLibrary check{QUrl::fromLocalFile(library)};
    for (const VMListing& listing : check.machines())
        EXPECT_TRUE(VMLibrary::folderMatchesName(listing.bundle.url, listing.metadata.name))
            << listing.bundle.path().toStdString();

    std::cout << "crash trial: " << trials << " commands killed at 0–" << span / 1000 << " ms; "
              << interrupted << " were cut short, " << created << " creates completed\n";
}

}  // namespace
