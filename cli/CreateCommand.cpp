/*
 * Creates a Linux machine from command-line options. A request is first filled with defaults
 * derived from the host's limits, then each option that was given replaces its default after a
 * check. A value that fails its check returns at once, and createLinuxMachine is called last, so a
 * refused option leaves no machine behind.
 */
#include "CtlCommand.h"
#include "CtlContext.h"
#include "OptionValues.h"
#include "TerminalText.h"
#include "library/LinuxMachineCreation.h"
#include "runtime/MachineFormRules.h"
#include "runtime/engine/Engine.h"

#include <QFileInfo>

namespace {

void declareCreate(QCommandLineParser& parser) {
    parser.addOptions({
        {QStringLiteral("name"), QStringLiteral("The machine's name (default “Linux VM”)."),
         QStringLiteral("N")},
        {QStringLiteral("iso"),
         QStringLiteral("The installer ISO, attached until the system is installed."),
         QStringLiteral("PATH")},
        {QStringLiteral("cpus"),
         QStringLiteral("Number of virtual CPUs (default: 4, or fewer on a smaller host)."),
         QStringLiteral("N")},
        {QStringLiteral("memory"),
         QStringLiteral("Memory in GB of 2^30 bytes (default: up to 16)."), QStringLiteral("GB")},
        {QStringLiteral("disk"), QStringLiteral("Disk size in GB of 2^30 bytes (default 64)."),
         QStringLiteral("GB")},
        {QStringLiteral("resolution"), QStringLiteral("Display size (default 1920x1080)."),
         QStringLiteral("WxH")},
        {QStringLiteral("dynamic-resolution"),
         QStringLiteral("Match the resolution to the window.")},
    });
}

/// A Linux machine made exactly as the New VM sheet makes one: the same defaults from the
/// host's limits, the same steps, the same messages.
int runCreate(CtlContext& c) {
    const QCommandLineParser& p = c.parser;
    if (!p.isSet(QStringLiteral("iso")))
        return c.fail(QStringLiteral("Choose the installer with --iso PATH."));
    // Made absolute because this path goes into the request: a relative one would mean something
    // only in the directory the command was run from.
    const QString iso = QFileInfo(p.value(QStringLiteral("iso"))).absoluteFilePath();
    // A folder is refused like a missing file; a symbolic link that leads to a file is accepted.
    if (!QFileInfo(iso).isFile())
        return c.fail(VMError::installerMediaMissing(iso).localizedDescription());

    const ConfigurationLimits limits = c.engine.limits();
    const machine_form::HostChoices host = machine_form::hostChoices(limits);
    LinuxMachineRequest request;
    // The typed name is capped first, and the default is then there for a name that has nothing to
    // use. Without --name the parser's value is an empty string, so both cases take the same path.
    request.name =
        machine_form::effectiveName(machine_form::cappedName(p.value(QStringLiteral("name"))),
                                    machine_defaults::name(GuestOS::linux));
    request.cpuCount = machine_defaults::cpuCount(limits.maximumCPUCount);
    // Memory and disk stay in whole GB until every option has been read, and are turned into bytes
    // in one place below.
    int64_t memoryGB = machine_defaults::memoryGB(host.memoryGBChoices);
    int64_t diskGB = machine_defaults::diskGB;
    request.resolution = machine_defaults::resolution();
    request.dynamicResolution = p.isSet(QStringLiteral("dynamic-resolution"));
    request.installerMediaPath = iso;

    if (p.isSet(QStringLiteral("cpus"))) {
        const auto cpus = option_values::positiveCount(p.value(QStringLiteral("cpus")));
        // The order of the test matters: cpus is dereferenced only once it is known to hold a
        // number. The memory and disk checks work the same way.
        if (!cpus || !machine_form::allowsCPUCount(host, *cpus))
            return c.fail(option_values::cpuCountRefusal(host));
        request.cpuCount = *cpus;
    }
    if (p.isSet(QStringLiteral("memory"))) {
        const auto gb = option_values::positiveCount(p.value(QStringLiteral("memory")));
        if (!gb || !machine_form::allowsMemoryGB(host, *gb))
            return c.fail(option_values::memoryGBRefusal(host));
        memoryGB = *gb;
    }
    if (p.isSet(QStringLiteral("disk"))) {
        const auto gb = option_values::positiveCount(p.value(QStringLiteral("disk")));
        // The upper bound is 1,048,576 GB. With GB of 2^30 bytes that makes 2^50 bytes, so the
        // multiplication below stays far inside 64 bits.
        if (!gb || *gb > 1024 * 1024)
            return c.fail(QStringLiteral("--disk takes a whole number of GB, 1 or more."));
        diskGB = *gb;
    }
    if (p.isSet(QStringLiteral("resolution"))) {
        // The option gives only width and height, so the pixel density is carried over from the
        // default resolution.
        const auto r = option_values::resolution(p.value(QStringLiteral("resolution")),
                                                 request.resolution.pixelsPerInch);
        if (!r) return c.fail(QStringLiteral("--resolution takes a size such as 1920x1080."));
        request.resolution = *r;
    }
    // Widened to 64 bits before multiplying: 16 GB is already 17,179,869,184 bytes, more than 32
    // bits can hold.
    request.memorySizeInBytes = uint64_t(memoryGB) * bytesPerGB;
    request.diskSizeInBytes = uint64_t(diskGB) * bytesPerGB;

    try {
        // The confirmation uses the listing that comes back, not the request, so it shows the name
        // and path of the machine as created.
        const VMListing created = createLinuxMachine(c.library(), request);
        c.out << QStringLiteral("Created “%1” (%2).")
                     .arg(terminalText(created.metadata.name), terminalText(created.bundle.path()))
              << Qt::endl;
    } catch (const Error& error) {
        return c.fail(error.localizedDescription());
    }
    return 0;
}

}  // namespace

const CtlCommand createCommand{
    "create",
    "--name N --iso PATH [--cpus N] [--memory GB] [--disk GB] [--resolution WxH] "
    "[--dynamic-resolution]",
    "Creates a Linux machine that boots its installer ISO until the system is installed.",
    declareCreate, runCreate};
