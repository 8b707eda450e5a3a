// Control requests come from any process of the user, and their answers from the process that
// runs the machine: any line is either no request or one that is written as a line that asks
// for the same, and any answer read back is "ok" or a sentence that is answered the same way.
#include "runtime/MachineControl.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // The server reads one line, up to its newline.
    const qsizetype end = bytes.indexOf('\n');
    const QByteArray line = end < 0 ? bytes : bytes.left(end + 1);
    if (const auto request = machine_control::parseRequestLine(line)) {
        const QByteArray written = machine_control::requestLine(*request);
        if (!written.endsWith('\n') || written.indexOf('\n') != written.size() - 1) std::abort();
        if (machine_control::parseRequestLine(written) != request) std::abort();
    }

    static const QString unreachable = QStringLiteral("unreachable");
    const auto outcome = machine_control::outcomeOf(bytes, unreachable);
    if (outcome && outcome->contains(QLatin1Char('\n'))) std::abort();
    // An answer is passed on as it came: once written again it reads as it did, save for
    // the spacing answers are written with.
    const QByteArray answer = machine_control::answerLine(outcome);
    if (answer.indexOf('\n') != answer.size() - 1) std::abort();
    const auto again = machine_control::outcomeOf(answer, unreachable);
    if (again.has_value() != outcome.has_value() || (outcome && *again != outcome->simplified()))
        std::abort();
    return 0;
}
