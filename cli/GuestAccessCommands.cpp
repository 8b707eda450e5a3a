/*
 * Manages a machine's port forwards and opens an SSH session through one of them. Both commands
 * start from the forwards in the machine's metadata, and a change goes as a complete new list
 * through saveForwards, which first allows the newly named forwards on this computer and then
 * waits until the save has reported back. The forward command branches on its first argument, with
 * remove as the case left once the others have returned. The ssh command turns this process into
 * ssh when the machine runs and has a TCP forward to port 22; otherwise it says what has to happen
 * first and ends as a failure.
 */
#include "CtlCommand.h"
#include "CtlContext.h"
#include "MachineJson.h"
#include "TerminalText.h"
#include "library/LocalChoices.h"
#include "runtime/BundleLock.h"
#include "runtime/PortForwarding.h"
#include "runtime/VMRunner.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <vector>

namespace {

// Puts the parts in the order of add's FORWARD argument, so a forward from host port 2222 to guest
// port 22 ends in :2222:22.
QString forwardLine(const PortForward& forward) {
    return QStringLiteral("%1:%2:%3")
        .arg(port_forward::protocolName(forward.protocol))
        .arg(forward.hostPort)
        .arg(forward.guestPort);
}

/// Saves the list through the same path as the application; halvernctl runs no machine of
/// its own here, so a running one is refused by that path with its sentence. `added`, named
/// on this command line, is allowed to open first.
int saveForwards(CtlContext& c, const VMListing& listing, std::vector<PortForward> forwards,
                 const std::vector<PortForward>& added = {}) {
    try {
        // Done before the save, so an error here leaves the machine's list as it was. With the
        // default empty list, as for remove, no further forward is allowed.
        local_choices::allowForwards(listing.bundle.url, added);
    } catch (const Error& error) {
        return c.fail(error.localizedDescription());
    }
    VMRunner runner(c.engine);
    std::optional<Error> outcome;
    // Set by the callback, which may run before change returns or later from the event loop. The
    // loop below covers both: it is skipped when the flag is already set, and otherwise sleeps
    // until events arrive. The callback writes to locals by reference, so this function must not
    // return before it has run.
    bool done = false;
    port_forwarding::change(c.library(), runner, listing, std::move(forwards),
                            [&](const std::optional<Error>& error) {
                                outcome = error;
                                done = true;
                            });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // An empty outcome means the change was saved.
    if (outcome) return c.fail(outcome->localizedDescription());
    return 0;
}

void declareForward(QCommandLineParser& parser) {
    parser.addPositionalArgument(QStringLiteral("ACTION"),
                                 QStringLiteral("add, remove, list or allow."));
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The machine."));
    parser.addPositionalArgument(
        QStringLiteral("FORWARD"),
        QStringLiteral(
            "add: [tcp|udp:]HOSTPORT:GUESTPORT (TCP when left out); remove: [tcp|udp:]HOSTPORT."),
        QStringLiteral("[FORWARD]"));
    // The parser accepts this option with each action, but only list reads it.
    parser.addOption({QStringLiteral("json"), QStringLiteral("list: print JSON.")});
}

int runForward(CtlContext& c) {
    const QStringList args = c.parser.positionalArguments();
    // value gives an empty string when there are no arguments, which then falls through to the
    // usage message.
    const QString action = args.value(0);
    const bool list = action == u"list";
    const bool allow = action == u"allow";
    // The parser doesn't enforce the number of arguments, so it is checked here: two for list and
    // allow, three for add and remove. The indexing of args further down relies on it.
    if ((action != u"add" && action != u"remove" && !list && !allow) ||
        args.size() != (list || allow ? 2 : 3))
        return c.fail(
            QStringLiteral("Usage: halvernctl forward add NAME [tcp|udp:]HOSTPORT:GUESTPORT | "
                           "remove NAME [tcp|udp:]HOSTPORT | list NAME [--json] | allow NAME"));
    const auto listing = c.machineNamed(args[1]);
    if (!listing) return exitFailure;
    // A copy, so that add and remove can alter it while the listing handed to saveForwards stays
    // as it was loaded.
    std::vector<PortForward> forwards = listing->metadata.portForwards;
    const QString name = terminalText(listing->metadata.name);

    if (list) {
        const std::vector<PortForward> allowed =
            local_choices::allowedForwards(listing->bundle.url, forwards);
        // Compares whole forwards, so one counts as allowed only when an equal one is among those
        // this computer opens.
        const auto isAllowed = [&](const PortForward& f) {
            return std::find(allowed.begin(), allowed.end(), f) != allowed.end();
        };
        // Without forwards the JSON form still prints an empty array, while the text form prints
        // nothing.
        if (c.parser.isSet(QStringLiteral("json"))) {
            QJsonArray array;
            for (const PortForward& f : forwards)
                array.append(machine_json::forward(f, isAllowed(f)));
            c.out << QJsonDocument(array).toJson(QJsonDocument::Indented);
        } else {
            for (const PortForward& f : forwards)
                c.out << port_forward::description(f)
                      << (isAllowed(f) ? QString() : QStringLiteral(" (not opened until allowed)"))
                      << Qt::endl;
        }
        return 0;
    }

    if (allow) {
        if (forwards.empty()) {
            c.out << QStringLiteral("“%1” forwards no ports.").arg(name) << Qt::endl;
            return 0;
        }
        try {
            // Changes only what this computer allows, not the machine's settings. It therefore
            // goes around saveForwards, which would refuse a running machine.
            local_choices::allowForwards(listing->bundle.url, forwards);
        } catch (const Error& error) {
            return c.fail(error.localizedDescription());
        }
        // The parentheses make arg fill in the name whichever sentence is picked. A held lock is
        // read as running in another program, because this process starts no machine.
        c.out << (BundleLock::isLocked(listing->bundle.url)
                      ? QStringLiteral("“%1” may now open its forwards. It is running in another "
                                       "program, which opens them at its next start.")
                      : QStringLiteral("“%1” opens its forwards from its next start."))
                     .arg(name)
              << Qt::endl;
        return 0;
    }

    if (action == u"add") {
        const auto forward = port_forward::parse(args[2]);
        if (!forward)
            return c.fail(
                QStringLiteral("“%1” isn't a forward. Write it as [tcp|udp:]HOSTPORT:GUESTPORT "
                               "with ports from 1 to 65535, for example tcp:2222:22.")
                    .arg(args[2]));
        forwards.push_back(*forward);
        // Only the new forward is passed as allowed; the others in the list gain no permission
        // from this command.
        if (const int status = saveForwards(c, *listing, forwards, {*forward})) return status;
        c.out << QStringLiteral("“%1”: %2")
                     .arg(terminalText(listing->metadata.name), port_forward::description(*forward))
              << Qt::endl;
        return 0;
    }

    // remove: by host port, as the host knows the forward.
    const auto probe = port_forward::parse(args[2] + QStringLiteral(":1"));
    if (!probe)
        return c.fail(
            QStringLiteral(
                "“%1” isn't a host port. Write it as [tcp|udp:]HOSTPORT, for example 2222.")
                .arg(args[2]));
    // The protocol counts as well as the port, so removing udp:5353 leaves a TCP forward from 5353
    // in place.
    const auto found = std::find_if(forwards.begin(), forwards.end(), [&](const PortForward& f) {
        return f.protocol == probe->protocol && f.hostPort == probe->hostPort;
    });
    if (found == forwards.end())
        return c.fail(QStringLiteral("“%1” has no forward from port %2 (%3).")
                          .arg(terminalText(listing->metadata.name))
                          .arg(probe->hostPort)
                          .arg(port_forward::protocolName(probe->protocol).toUpper()));
    // Copied before erase, which invalidates the iterator; the final message still needs the
    // values.
    const PortForward removed = *found;
    forwards.erase(found);
    if (const int status = saveForwards(c, *listing, forwards)) return status;
    c.out << QStringLiteral("“%1”: removed %2")
                 .arg(terminalText(listing->metadata.name), forwardLine(removed))
          << Qt::endl;
    return 0;
}

void declareSsh(QCommandLineParser& parser) {
    parser.addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("The machine."));
    parser.addPositionalArgument(
        QStringLiteral("SSH_ARGS"),
        QStringLiteral("After --: more arguments for ssh (options, a command)."),
        QStringLiteral("[-- SSH_ARGS…]"));
}

// A successful run doesn't come back from here, since execvp replaces the process. Each return is
// therefore a failure, even the one after a forward was added.
int runSsh(CtlContext& c) {
    const QStringList args = c.parser.positionalArguments();
    if (args.isEmpty())
        return c.fail(
            QStringLiteral("Name one machine (its name, or its bundle folder's name or path)."));
    const auto listing = c.machineNamed(args[0]);
    if (!listing) return exitFailure;
    const QString name = terminalText(listing->metadata.name);
    const std::vector<PortForward>& forwards = listing->metadata.portForwards;
    // Takes the first TCP forward to guest port 22 in list order. The iterator points into the
    // listing's own vector, which must stay unchanged until the host port is read for the ssh
    // arguments.
    const auto ssh = std::find_if(forwards.begin(), forwards.end(), [](const PortForward& f) {
        return f.protocol == PortForward::Protocol::tcp && f.guestPort == 22;
    });
    const bool running = BundleLock::isLocked(listing->bundle.url);

    // Tested before the check for a stopped machine, so a stopped one without a forward gets it
    // now and needs only one start before ssh can work.
    if (ssh == forwards.end()) {
        if (running)
            return c.fail(
                QStringLiteral("“%1” has no forward to its port 22, and it is running in another "
                               "program: add one there (Port Forwarding…), or shut it down and "
                               "run halvernctl ssh again.")
                    .arg(name));
        const auto port = port_forwarding::freeHostPort(forwards, 22);
        if (!port)
            return c.fail(
                QStringLiteral("No free port near 2222 was found on this computer for SSH."));
        // The list is extended in a copy because forwards refers to the listing itself.
        std::vector<PortForward> added = forwards;
        const PortForward toSsh{PortForward::Protocol::tcp, *port, 22};
        added.push_back(toSsh);
        if (const int status = saveForwards(c, *listing, added, {toSsh})) return status;
        // The forward is saved at this point, but no session took place, so a calling script still
        // gets a failure status.
        return c.fail(
            QStringLiteral("“%1” now forwards 127.0.0.1:%2 to its port 22, from its next start. It "
                           "isn't running: start it, then run halvernctl ssh again.")
                .arg(name)
                .arg(*port));
    }
    if (!running)
        return c.fail(QStringLiteral("“%1” isn't running. Start it, then run halvernctl ssh again.")
                          .arg(name));

    // ssh takes the terminal: this process becomes it.
    QList<QByteArray> argv{"ssh", "-p", QByteArray::number(ssh->hostPort), "localhost"};
    // Skips the machine's name and puts the rest after the host: NAME -- uname -a with host port
    // 2222 runs ssh -p 2222 localhost uname -a.
    for (const QString& extra : args.mid(1)) argv.append(extra.toLocal8Bit());
    std::vector<char*> pointers;
    // Taken only after the last append, since the pointers lead into the byte arrays held by argv.
    // It must not change or go out of scope before execvp, which also needs the closing null
    // pointer.
    for (QByteArray& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    // Buffered output would be lost when the process image is replaced.
    c.out.flush();
    ::execvp("ssh", pointers.data());
    // Reached only when execvp failed, with the reason in errno.
    return c.fail(QStringLiteral("ssh could not be run (%1). Install the openssh-client package.")
                      .arg(QString::fromLocal8Bit(strerror(errno))));
}

}  // namespace

const CtlCommand forwardCommand{
    "forward",
    "add NAME [tcp|udp:]HOSTPORT:GUESTPORT | remove NAME [tcp|udp:]HOSTPORT | list NAME [--json] "
    "| allow NAME",
    "Forwards ports of 127.0.0.1 on this computer to the guest's ports (kept in its settings); "
    "allow opens those its settings brought from elsewhere.",
    declareForward, runForward};
const CtlCommand sshCommand{"ssh", "NAME [-- SSH_ARGS…]",
                            "Runs ssh to the guest through its forward to port 22 (adding one on a "
                            "free port when it has none).",
                            declareSsh, runSsh};
