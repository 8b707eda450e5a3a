#pragma once

#include <QCommandLineParser>
#include <QString>

class CtlContext;

/// One halvernctl command: declares its options, then runs with them parsed.
struct CtlCommand {
    const char* name;
    const char* synopsis;     // after "halvernctl <name> "
    const char* description;  // one sentence for --help and the command list
    void (*declare)(QCommandLineParser& parser);
    int (*run)(CtlContext& context);
};

// Defined one per file, gathered by Ctl.cpp.
extern const CtlCommand listCommand;
extern const CtlCommand infoCommand;
extern const CtlCommand createCommand;
extern const CtlCommand editCommand;
extern const CtlCommand startCommand;
extern const CtlCommand stopCommand;
extern const CtlCommand suspendCommand;
extern const CtlCommand discardStateCommand;
extern const CtlCommand ejectCommand;
extern const CtlCommand reattachCommand;
extern const CtlCommand deleteCommand;
extern const CtlCommand forwardCommand;
extern const CtlCommand sshCommand;
extern const CtlCommand resetFirmwareCommand;
extern const CtlCommand snapshotCommand;
extern const CtlCommand cloneCommand;
