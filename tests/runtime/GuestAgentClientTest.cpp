// The guest agent's client against a scripted agent on a local socket, as QEMU would serve it.
#include "runtime/qemu/GuestAgentClient.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;

/// Answers each command with what `answer` gives for it (nothing: silence). Synchronisations
/// are answered as the agent does, after whatever `staleBeforeSync` holds.
class ScriptedAgent {
public:
    using Answer = std::function<QByteArray(const QString& command, const QJsonObject& message)>;

    // Listens at once and serves each connection from the test's own event loop, so a test has to
    // keep that loop running, as QTest::qWaitFor does. The handlers keep a pointer to this object,
    // which must therefore stay where it is.
    ScriptedAgent(const QString& path, Answer answer) : m_answer(std::move(answer)) {
        server.listen(path);
        QObject::connect(&server, &QLocalServer::newConnection, [this] {
            QLocalSocket* peer = server.nextPendingConnection();
            ++connections;
            QObject::connect(peer, &QLocalSocket::readyRead, [this, peer] {
                // One read may bring half a line or several. Whole lines are taken off the front,
                // and an unfinished rest stays for the next read.
                buffer += peer->readAll();
                qsizetype end;
                while ((end = buffer.indexOf('\n')) >= 0) {
                    QByteArray line = buffer.left(end);
                    buffer.remove(0, end + 1);
                    // A client may send the byte 0xFF before a synchronisation to reset the
                    // agent's parser. It is not part of the JSON and would make the line
                    // unreadable here.
                    if (line.startsWith('\xff')) line.remove(0, 1);
                    const QJsonObject message = QJsonDocument::fromJson(line).object();
                    const QString command = message.value("execute").toString();
                    received << command;
                    if (command == "guest-sync-delimited") {
                        // The stale bytes go first, then 0xFF, then the client's own id. For id 5
                        // the last part is \xff{"return": 5}, and a client that skips to the right
                        // id leaves behind what came before it.
                        peer->write(staleBeforeSync + "\xff" +
                                    QStringLiteral("{\"return\": %1}\n")
                                        .arg(message.value("arguments")["id"].toInteger())
                                        .toUtf8());
                    } else {
                        // An empty answer writes nothing, which is how a test lets a command time
                        // out.
                        peer->write(m_answer(command, message));
                    }
                }
            });
        });
    }

    // Open to the tests: received is read afterwards, and staleBeforeSync is looked up at each
    // synchronisation, so changing it midway affects the next one.
    QLocalServer server;
    QByteArray buffer;
    QByteArray staleBeforeSync;
    QStringList received;
    int connections = 0;

private:
    Answer m_answer;
};

struct Outcome {
    bool reached = false;
    QJsonValue result;
    QString error;
};

/// The replies of a client's commands, in the order they came.
struct Outcomes : std::vector<Outcome> {
    // The callback points at this list, so the list must not be moved while commands are pending.
    GuestAgentClient::Completion recorder() {
        return [this](const GuestAgentClient::Reply& reply) {
            push_back({reply.reached, reply.result, reply.error});
        };
    }
};

TEST(GuestAgentClient, AnswersAfterTheAgentsSynchronisationAndNothingStaleIsTakenForOne) {
    QTemporaryDir dir;
    ScriptedAgent agent(dir.filePath("agent.sock"), [](const QString& command, const QJsonObject&) {
        if (command == "guest-get-time") return QByteArray("{\"return\": 1799031163724471000}\n");
        return QByteArray("{\"error\": {\"class\": \"GenericError\", \"desc\": \"no such\"}}\n");
    });
    // What an earlier client left: half an answer, one to its own synchronisation, and the
    // agent's complaint about the byte that resets its parser.
    agent.staleBeforeSync =
        "{\"return\": 12\n\xff{\"return\": 77}\n{\"error\": {\"desc\": \"JSON parse error\"}}\n";
    GuestAgentClient client(dir.filePath("agent.sock"));
    Outcomes outcomes;
    const auto record = outcomes.recorder();
    // The first duration limits the wait for the agent to be reached and synchronised, the second
    // the wait for the command's own answer. Both commands are queued without waiting in between.
    client.execute("guest-get-time", {1s, 1s}, record);
    client.execute("guest-bogus", {1s, 1s}, record);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == 2; }, 5000));

    EXPECT_TRUE(outcomes[0].reached);
    EXPECT_EQ(outcomes[0].error, "");
    // This number is far above 2^53, about 9.0e15, up to which a double is exact. Reading it as an
    // integer keeps all its digits.
    EXPECT_EQ(outcomes[0].result.toInteger(), 1799031163724471000);
    EXPECT_TRUE(outcomes[1].reached);
    // An error the agent itself reports still counts as reached, with its "desc" as the text.
    EXPECT_EQ(outcomes[1].error, "no such");
    // One synchronisation serves both commands, as nothing timed out between them.
    EXPECT_EQ(agent.received,
              (QStringList{"guest-sync-delimited", "guest-get-time", "guest-bogus"}));
}

TEST(GuestAgentClient, ASilentOrMissingAgentFailsEveryQueuedCommandAfterOneWait) {
    struct Case {
        const char* name;
        bool listening;
    };
    for (const Case& c : {Case{"silent", true}, Case{"missing", false}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // Accepts the connection and never says a word.
        QLocalServer silent;
        // Without a listener there is no socket file, so connecting fails, while the silent agent
        // lets the client connect and then wait.
        if (c.listening) {
            ASSERT_TRUE(silent.listen(dir.filePath("agent.sock")));
        }
        GuestAgentClient client(dir.filePath("agent.sock"));
        Outcomes outcomes;
        const auto record = outcomes.recorder();
        // The silent agent costs the first command 50 ms. The second would wait ten seconds by its
        // own limits, twice what the test allows, so it has to fail along with the first.
        client.execute("guest-fsfreeze-freeze", {50ms, 10s}, record);
        client.execute("guest-fsfreeze-thaw", {10s, 10s}, record);
        // Far below the second command's own time-outs: it did not wait them out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == 2; }, 5000));
        for (const Outcome& outcome : outcomes) {
            EXPECT_FALSE(outcome.reached);
            EXPECT_FALSE(outcome.error.isEmpty());
        }
    }
}

TEST(GuestAgentClient, AfterACommandTimesOutTheNextSynchronisesAgainAndIgnoresTheLateAnswer) {
    QTemporaryDir dir;
    // The freeze's answer is held back and sent just before the next synchronisation's.
    ScriptedAgent agent(dir.filePath("agent.sock"), [](const QString& command, const QJsonObject&) {
        // An empty answer to the freeze is silence, so it runs into its limit of 100 ms after a
        // successful synchronisation.
        if (command == "guest-fsfreeze-thaw") return QByteArray("{\"return\": 2}\n");
        return QByteArray();
    });
    GuestAgentClient client(dir.filePath("agent.sock"));
    Outcomes outcomes;
    const auto record = outcomes.recorder();
    // The thaw is queued from inside the freeze's completion, so the client has to accept a new
    // command while it is still reporting the last one.
    client.execute("guest-fsfreeze-freeze", {1s, 100ms}, [&](const GuestAgentClient::Reply& reply) {
        record(reply);
        // Set before the thaw is queued, so the late answer precedes the next synchronisation. Its
        // 7 differs from the thaw's 2, which tells below whose answer was taken.
        agent.staleBeforeSync = "{\"return\": 7}\n";
        client.execute("guest-fsfreeze-thaw", {1s, 1s}, record);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == 2; }, 5000));

    EXPECT_TRUE(outcomes[0].reached) << "the freeze went to an agent that had answered";
    EXPECT_FALSE(outcomes[0].error.isEmpty());
    EXPECT_EQ(outcomes[1].error, "");
    EXPECT_EQ(outcomes[1].result.toInteger(), 2) << "the late freeze answer is not the thaw's";
    // The freeze and the thaw each needed their own, because after a time-out the old answer may
    // still be on its way.
    EXPECT_EQ(agent.received.count("guest-sync-delimited"), 2);
}

}  // namespace
