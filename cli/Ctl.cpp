/*
 * Finds the command among the arguments, parses the rest with that command's own options and runs
 * it. The command has to be known before parsing, because its declare function tells the parser
 * which options exist. Usage errors are written to standard error and return exitUsage, while
 * requested help goes to standard output and returns 0. Once parsing has succeeded, a CtlContext
 * carries the parser and the engine into the command, whose result becomes the exit status.
 */
#include "Ctl.h"

#include "CtlCommand.h"
#include "CtlContext.h"
#include "TerminalText.h"

#include <array>

namespace {

// The order here is the order of the command list in the help. A command missing from this array
// can't be run, even if its constant is defined and declared.
const std::array commands{
    &listCommand,     &infoCommand,     &createCommand,  &editCommand,
    &startCommand,    &stopCommand,     &suspendCommand, &discardStateCommand,
    &ejectCommand,    &reattachCommand, &deleteCommand,  &resetFirmwareCommand,
    &snapshotCommand, &cloneCommand,    &forwardCommand, &sshCommand};

QString overview() {
    QString text = QStringLiteral(
        "Usage: halvernctl [--library DIR] COMMAND [OPTIONS]\n\n"
        "Manages the virtual machines of a Halvern library folder (~/HalvernVMs unless --library "
        "is given).\nNAME is a machine's name, or its bundle folder's name or path when names "
        "repeat.\n\nCommands:\n");
    for (const CtlCommand* command : commands)
        text += QStringLiteral("  %1 %2\n      %3\n")
                    .arg(QLatin1String(command->name), QString::fromUtf8(command->synopsis),
                         QString::fromUtf8(command->description));
    text += QStringLiteral("\nRun 'halvernctl COMMAND --help' for a command's options.\n");
    return text;
}

}  // namespace

int runCtl(const QStringList& args, Engine& engine) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    // The command is the first argument that is not --library or its value.
    qsizetype commandIndex = 0;
    while (commandIndex < args.size() &&
           args[commandIndex].startsWith(QLatin1String("--library"))) {
        // "--library=DIR" is one argument and "--library DIR" is two. For "--library /vms info
        // Dev" the index goes from 0 to 2, which is "info". A lone "--library" moves it past the
        // end, which counts as no command.
        commandIndex += args[commandIndex].contains(QLatin1Char('=')) ? 1 : 2;
    }
    if (commandIndex >= args.size() || args[commandIndex] == u"--help" ||
        args[commandIndex] == u"-h" || args[commandIndex] == u"help") {
        (commandIndex >= args.size() ? err : out) << overview();
        return commandIndex >= args.size() ? exitUsage : 0;
    }

    const QString name = args[commandIndex];
    const CtlCommand* command = nullptr;
    for (const CtlCommand* candidate : commands) {
        if (name == QLatin1String(candidate->name)) command = candidate;
    }
    if (!command) {
        err << QStringLiteral("“%1” is not a halvernctl command.\n\n").arg(terminalText(name))
            << overview();
        return exitUsage;
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(command->description));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("library"),
                      QStringLiteral("The library folder (default ~/HalvernVMs)."),
                      QStringLiteral("DIR")});
    command->declare(parser);
    QStringList parsed = args;
    parsed.removeAt(commandIndex);
    // QCommandLineParser takes the first entry as the program's name and skips it, so one has to
    // be put in front. "--library /vms info Dev" is parsed as "halvernctl info", "--library",
    // "/vms", "Dev", which leaves "Dev" as the only positional argument.
    parsed.prepend(QStringLiteral("halvernctl %1").arg(name));
    // parse() reports failure by returning, whereas process() would print and end the program
    // itself, with an exit status not chosen here.
    if (!parser.parse(parsed)) {
        err << parser.errorText() << "\n\n" << parser.helpText();
        return exitUsage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        // The parser's own first line is its generic usage line; it is cut off because the
        // command's synopsis has just been printed in its place.
        out << QStringLiteral("Usage: halvernctl %1 %2\n\n")
                   .arg(QLatin1String(command->name), QString::fromUtf8(command->synopsis))
            << parser.helpText().section(QLatin1Char('\n'), 1);
        return 0;
    }
    // A command whose synopsis starts with an option takes nothing else: a word left over
    // ("create Menu" for "create --name Menu") would otherwise be ignored without a word.
    const QStringList leftOver = parser.positionalArguments();
    const char first = command->synopsis[0];
    if ((first == '[' || first == '-') && !leftOver.isEmpty()) {
        err << QStringLiteral("“%1” was not expected: halvernctl %2 takes only options (%3).\n")
                   .arg(terminalText(leftOver.first()), QLatin1String(command->name),
                        QString::fromUtf8(command->synopsis));
        return exitUsage;
    }
    CtlContext context(parser, engine);
    return command->run(context);
}
