/*
 * Sweeps leftover machine records before a command can read them, then passes the arguments after
 * the program's name to runCtl.
 */
#include "Ctl.h"
#include "runtime/MachineRecords.h"
#include "runtime/qemu/QemuEngine.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvernctl"));
    MachineRecords::sweepLeftovers();
    QemuEngine engine;
    return runCtl(QCoreApplication::arguments().mid(1), engine);
}
