// The command-line suspend request against a stand-in for the program that runs the machine.
#include "library/VMBundle.h"
#include "runtime/MachineControl.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>

namespace {

/// A child process that holds the bundle's lock and serves its control socket: it takes one
/// request, saves a state when told to, then ends its connection and itself without a word,
/// as a program whose machine has ended may. Returns its id.
pid_t serveOnceAndEndUnanswered(const VMBundle& bundle, bool saveState) {
    const QByteArray socketPath = QFile::encodeName(machine_control::socketPath(bundle.url));
    const QByteArray statePath = QFile::encodeName(bundle.savedStatePath());
    const int lock = ::open(QFile::encodeName(bundle.path()).constData(), O_RDONLY | O_DIRECTORY);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path - 1);
    ::unlink(socketPath.constData());
    if (lock < 0 || listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0)
        return -1;
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::flock(lock, LOCK_EX);
        ::write(ready[1], "x", 1);
        const int connection = ::accept(listener, nullptr, nullptr);
        char line[64];
        ::read(connection, line, sizeof line);
        if (saveState) ::close(::open(statePath.constData(), O_WRONLY | O_CREAT, 0600));
        ::close(connection);
        ::_exit(0);
    }
    char byte;
    ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(listener);
    ::close(lock);
    return child;
}

TEST(MachineControlTest, ASuspendWhoseAnswerIsLostWithTheMachineIsJudgedByTheBundle) {
    QTemporaryDir session;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(session.path()));
    QTemporaryDir library;
    const VMBundle bundle{QUrl::fromLocalFile(library.filePath("Box.halvern"))};
    ASSERT_TRUE(QDir().mkpath(bundle.path()));

    for (const bool saved : {true, false}) {
        SCOPED_TRACE(saved ? "suspended" : "ended without a state");
        QFile::remove(bundle.savedStatePath());
        const pid_t server = serveOnceAndEndUnanswered(bundle, saved);
        ASSERT_GT(server, 0);
        const std::optional<QString> error =
            machine_control::requestSuspend(bundle.url, std::chrono::seconds(30));
        int status = 0;
        ::waitpid(server, &status, 0);
        if (saved) {
            EXPECT_EQ(error, std::nullopt) << error->toStdString();
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, QStringLiteral("The program running the virtual machine can't be "
                                             "asked to suspend it."));
        }
    }
    qunsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
