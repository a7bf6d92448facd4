#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class QSocketNotifier;
class QTimer;

// One program run as the child process of a long-running task, its standard output read through
// a non-blocking pipe.
//
// QProcess is not used because it buffers a child's output without bound. Here the owner pauses
// reading (setPaused) while its receiver lags; the child then blocks on its full pipe, or drops
// output as a capture tool does when its reader is slow.
//
// The child is spawned without a shell: argv[0] is looked up in PATH and receives the remaining
// arguments as they are. It runs in a process group of its own, so terminate() reaches whatever
// it starts; with default signal dispositions and an empty signal mask whatever this process set
// up (SIGPIPE ignored, the timer tick's SIGALRM); with standard input from /dev/null; and with no
// other descriptor of this process.
//
// Lives on the thread that creates it; every member is called there.
class ChildProcess : public QObject
{
    Q_OBJECT
public:
    // Where the child's standard error goes: into the output stream, or to the log at debug
    // severity (for children whose standard output is binary).
    enum class ErrorOutput { Merged, Logged };

    // `label` names the child in log lines.
    explicit ChildProcess(const QString& label, QObject* parent = nullptr);
    // Kills the process group and reaps the child at once: at exit nobody waits for a grace
    // period, and no child may outlive the process unnoticed.
    ~ChildProcess() override;

    // Chunks taken by one read of a fast child's output (see readOutput()); a receiver that
    // pauses in its output() handler still gets the rest of that read.
    static constexpr int kChunksPerRead = 32;
    static constexpr int kMaxReadBytes = 256 * 1024;
    // The most one read takes: kChunksPerRead chunks, at most kMaxReadBytes unless one chunk is
    // larger.
    static int readSize(int chunkSize)
    {
        return qMax(chunkSize, qMin(kChunksPerRead * chunkSize, kMaxReadBytes));
    }

    // Starts argv[0] with the other arguments; each output() carries at most chunkSize bytes.
    // False, with the reason in *error, when the program cannot be started. Call once.
    bool start(const QStringList& argv, ErrorOutput errorOutput, int chunkSize, QString* error);

    // While paused, standard output is not read.
    void setPaused(bool paused);

    // Ends the child: no output() from now on, SIGTERM to its process group, SIGKILL one second
    // later when it is still there. finished() follows once it is reaped.
    void terminate();

    pid_t pid() const { return m_pid; }
    bool isFinished() const { return m_finished; }

    // "exit code 3", "signal 15", for log lines.
    static QString describeStatus(int waitStatus);

signals:
    // A chunk of standard output, emitted as soon as a read returns it.
    void output(const QByteArray& data);
    // The child has been reaped and its standard output drained (or dropped after terminate()).
    // waitStatus is as waitpid reports it, -1 when the child was reaped elsewhere.
    void finished(int waitStatus);

private:
    void readOutput();
    void readErrors();
    void closeOutput();
    void closeErrors();
    void pollChild();
    void killGroup(int signal);
    void maybeFinish();
    void updateOutputNotifier();

    QString m_label;
    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    int m_chunkSize = 4096;
    int m_waitStatus = -1;
    bool m_paused = false;
    bool m_reaped = false;
    bool m_terminating = false;
    bool m_finished = false;
    // Read buffer of up to kChunksPerRead chunks, kept for the child's life: a line of output is
    // small, but the buffer may be 256 KiB, and allocating that per read would cost more than
    // the read.
    QByteArray m_buffer;
    QByteArray m_errorLine;
    QSocketNotifier* m_outNotifier = nullptr;
    QSocketNotifier* m_errNotifier = nullptr;
    QTimer* m_pollTimer = nullptr;
    QTimer* m_killTimer = nullptr;
};
