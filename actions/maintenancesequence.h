#pragma once

#include <QString>
#include <QStringList>

// The lines of a factory reset, run in order by a process of their own: the runner.
//
// A reset takes as long as its steps (reset_flash can take minutes), and the request thread must
// not be held that long, nor may the steps end with the agent: a phone left half-reset and never
// rebooted is the worst outcome. So the agent hands the lines to a runner, its own program started
// with kRunOption in a session of its own, and answers at once. The runner ignores SIGTERM, SIGINT,
// SIGHUP and SIGPIPE (the unit stops only the agent's own process, and whatever read the agent's
// standard error may be gone), runs each line to its end, up to the bound, and stops the sequence
// at a line still running then, since rebooting a half-reset phone is worse than not rebooting.
// Its log lines go to the agent's standard error.
//
// Stateless; handOff() blocks for the start of the runner only.
class MaintenanceSequence
{
public:
    // The option that makes the agent's program the runner: kRunOption, the bound of one line in
    // milliseconds, then the lines.
    static const char kRunOption[];
    // The agent's own program, whatever has been installed in its place since it started.
    static const char kOwnProgram[];

    // Starts `runner` with the lines; false (logged) when it cannot be started.
    static bool handOff(const QString& runner, const QStringList& lines, int lineMs);

    // The runner's work: each line in order, up to `lineMs` each. 0 when every line ended or was
    // started in the background, 1 when the sequence stopped at a line still running (at the
    // bound, or at a stop of the process).
    static int run(const QStringList& lines, int lineMs);
    // The runner's entry from main(): arguments after kRunOption; the exit code.
    static int runFromArguments(int argc, char** argv);
};
