#pragma once

#include <QByteArray>
#include <QDBusMessage>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class ChildProcess;
class SyslogForwarder;

// The long-running diagnostics; at most one task of each runs at a time.
enum TaskType : int32_t {
    PING_TASK = 0,
    TRACEROUTE_TASK = 1,
    PACKAGE_CAPTURE_TASK = 2,
    REALTIME_SYSLOG_TASK = 3,
};
Q_DECLARE_METATYPE(TaskType)

// Runs the diagnostic streams: ping, traceroute, packet capture and real-time syslog.
//
// Ping, traceroute and packet capture run their command line as a child process, split into
// program and arguments as QProcess::splitCommand does and never through a shell (see
// ChildProcess), and stream its standard output through sendPackageData(). Each emitted array is
// the tag's bytes followed by one chunk of output: whatever the child has written, as soon as it
// is written, at most cacheSize KiB (clamped to 4..256 KiB). Ping and traceroute merge their
// error output into the stream; packet capture writes a binary capture on standard output, so its
// error output goes to the log at debug severity.
//
// Flow control. Emitted bytes (tags included) count as unsent until onBytesWritten() reports bytes
// written; the connection must feed it from its socket's bytesWritten signal, or a stream stalls
// after a few chunks. A task stops reading its child while the unsent count is at least
// unsentBound() of its chunk size (kUnsentChunks chunks, at least kMinUnsentBytes) and reads
// again as soon as it is below. So the output waiting for a slow receiver (in queued signals and
// socket buffers) stays within the largest running task's bound plus one read of each task
// (ChildProcess::readSize()), and the child blocks or drops meanwhile. The
// socket's count also includes WebSocket framing and other frames, which errs towards reading
// on. Output emitted while nothing is connected to sendPackageData is lost, as nobody can send
// it, and is not counted. onEdmConnectionClosed() clears the count.
//
// The real-time syslog follows "/var/volatile/log/messages" (under the sysroot) and sends its new
// lines to the destination given as the command (see SyslogForwarder); it ignores the cache size
// and the tag and emits nothing through sendPackageData.
//
// Thread: lives on the thread that creates it (the main thread), where its signals are emitted.
// start(), stop(), onBytesWritten() and onEdmConnectionClosed() may be called from any thread:
// a call from another thread is queued to the owner thread, and queued calls are applied in the
// order they were made (a stop made after a start is applied after it).
class TaskManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int kUnsentChunks = 4;
    // Small chunks would stall a fast stream at every few frames; the bound is at least this.
    static constexpr qint64 kMinUnsentBytes = 512 * 1024;
    // The unsent count at which a task with chunks of this size stops reading its child.
    static qint64 unsentBound(qint64 chunkSize)
    {
        return qMax(kUnsentChunks * chunkSize, kMinUnsentBytes);
    }
    static constexpr unsigned int kMinCacheKiB = 4;
    static constexpr unsigned int kMaxCacheKiB = 256;

    TaskManager();
    // Kills and reaps the children still running.
    ~TaskManager() override;

    // Replaces a running task of the same type. A command that cannot be run, or a syslog
    // destination that is not valid, is logged and leaves no task of that type.
    void start(TaskType type, const QString& command, unsigned int cacheSize, const QString& tag);
    // Ends the task of that type, if one runs: its child gets SIGTERM, and SIGKILL one second
    // later; no output of it is emitted after the call.
    void stop(TaskType type);

    // Owner thread only.
    bool isRunning(TaskType type) const;
    // Ends every task at once, the syslog too: the children (those still ending after a stop
    // included) are killed and reaped before it returns. For the process's stop, which has no
    // time for a grace period. Owner thread only.
    void stopAll();

public slots:
    void onBytesWritten(qint64 bytes);
    // Stops ping, traceroute and packet capture; the syslog goes on.
    void onEdmConnectionClosed();

signals:
    void sendPackageData(const QByteArray& data);
    void sendDbus(QString module, QString func, QList<QVariant> args, bool sync,
        std::shared_ptr<QDBusMessage> reply);

private:
    struct Stream
    {
        QPointer<ChildProcess> child;
        QByteArray tag;
        qint64 chunkSize = 0;
    };

    bool postToOwner(std::function<void()> call);
    void startStream(
        TaskType type, const QString& command, unsigned int cacheSize, const QString& tag);
    void startSyslog(const QString& destination);
    void stopTask(TaskType type);
    void forward(TaskType type, const QByteArray& data);
    void onStreamFinished(TaskType type, ChildProcess* child, int waitStatus);
    void updateFlow();

    std::map<TaskType, Stream> m_streams;
    QPointer<SyslogForwarder> m_syslog;
    qint64 m_unsent = 0;
};
