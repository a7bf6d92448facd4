#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Runs the one-shot commands of the remote actions (reboot, factory reset, screen capture, log
// export, status commands) and returns the output of the last process.
//
// A command line is one program or a pipeline ("top -n 1 | grep Mem: -A 2"), each section split
// into program and arguments as QProcess::splitCommand does: at white space outside double
// quotes, the quotes removed, three double quotes in a row standing for one literal quote. There
// is never a shell: redirections and wildcards reach the program as literal text.
//
// Every process of a call is gone when the call returns: the processes run in one process group
// of their own, which is killed once the last process has finished or the time is up, so a
// pipeline stage or a grandchild still running then goes too. A line whose trimmed text ends in
// "&" is the exception: it is started detached (a session of its own, standard streams on
// /dev/null) without the "&", neither waited for nor killed, and reaped by a thread of its own
// when it ends. That is how the phone's reboot lines are written, and a reboot must not be cut
// short because the agent stopped waiting.
//
// Once the process stops (Shutdown), nothing new is started and a wait ends at once: its
// processes are killed as at the time limit, so that the thread can be joined.
//
// Children start with default signal dispositions, an empty signal mask (the bus readers block
// SIGALRM) and standard input at end of file (a program that reads it must not wait forever).
// Standard error goes to /dev/null: it is never read, and an unread pipe would stall a chatty
// program.
//
// Stateless; run() may be called from any thread at once and blocks its caller.
class CommandRunner
{
public:
    // Output kept of one call; the rest is read and dropped (logged once), so that a runaway
    // program can neither stall on a full pipe nor grow the agent's memory.
    static constexpr int kMaxOutputBytes = 1 << 20;
    // A line of more sections than this is refused: each section is a process.
    static constexpr int kMaxPipelineSections = 16;

    struct Result
    {
        enum class Status {
            Finished, // the last process ended within the time
            TimedOut, // it was still running at the time limit, and was killed
            NotStarted, // the last process could not be started (empty line, missing program)
            Detached, // a "&" line, started in the background
            Stopped, // the process is stopping: not started, or killed before the time limit
        };
        Status status = Status::NotStarted;
        // Standard output of the last process, as UTF-8 up to its first NUL byte.
        QString output;
        // The last process's status as waitpid reports it; -1 unless Finished.
        int waitStatus = -1;
        bool truncated = false;

        bool finished() const { return status == Status::Finished; }
    };

    static Result run(const QString& command, int timeoutMs);
    // The same with `extraArgs` after the arguments of the line's last program, each one argument
    // as it is: a path the caller built (a file name from a setting, a directory) is never split
    // again or read as a pipe.
    static Result run(const QString& command, const QStringList& extraArgs, int timeoutMs);

    // The text that callers compare: the output, or "-1" when the command did not finish in time
    // or could not be started (indistinguishable there from a program that printed "-1"; use
    // run() to tell them apart). A detached line gives empty text.
    static QString runCommand(const QString& command, int timeoutMs);

    // Starts `argv` (a program and its arguments, as they are) in a session of its own, neither
    // waited for nor killed, and reaped by a thread of its own when it ends. Its standard error is
    // this process's, so its log lines go where the agent's go. False (logged) when it cannot be
    // started.
    static bool startDetached(const QStringList& argv);

    // The program and arguments of each pipeline section.
    static QList<QStringList> split(const QString& command);
    // Whether the line is a background line; *command without its trailing "&" when it is.
    static bool takeBackground(QString* command);
};
