#include "actions/maintenancesequence.h"

#include "platform/core/orvlogger.h"
#include "platform/process/commandrunner.h"

#include <csignal>
#include <cstdlib>

const char MaintenanceSequence::kRunOption[] = "--run-maintenance";
const char MaintenanceSequence::kOwnProgram[] = "/proc/self/exe";

bool MaintenanceSequence::handOff(const QString& runner, const QStringList& lines, int lineMs)
{
    return CommandRunner::startDetached(
        QStringList { runner, QString::fromLatin1(kRunOption), QString::number(lineMs) } + lines);
}

int MaintenanceSequence::run(const QStringList& lines, int lineMs)
{
    for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        orvInfo(QStringLiteral("maintenance: %1").arg(line));
        const CommandRunner::Result result = CommandRunner::run(line, lineMs);
        using Status = CommandRunner::Result::Status;
        if (result.status != Status::TimedOut && result.status != Status::Stopped)
            continue;
        // A step cut short by a stop (of the agent, when it runs the lines itself) is no more
        // complete than one that ran out of time.
        if (result.status == Status::TimedOut)
            orvError(QStringLiteral("maintenance command still running after %1 s, killed: %2")
                         .arg(lineMs / 1000.0)
                         .arg(line));
        if (i + 1 < lines.size())
            orvError(QStringLiteral("factory reset stopped; the lines after it are not run"));
        return 1;
    }
    return 0;
}

int MaintenanceSequence::runFromArguments(int argc, char** argv)
{
    // The agent's stop, and its terminal if it had one, must not end a reset half-way; nor may the
    // end of whatever read the agent's standard error, which this process writes to.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 1)
        return 2;
    char* end = nullptr;
    const long lineMs = std::strtol(argv[0], &end, 10);
    if (!end || *end != '\0' || lineMs <= 0)
        return 2;
    QStringList lines;
    for (int i = 1; i < argc; ++i)
        lines << QString::fromLocal8Bit(argv[i]);
    return run(lines, int(lineMs));
}
