/*
 * Runs the diagnostic tasks on the owner thread. Calls from other threads are re-posted there by
 * postToOwner(), in the order they were made. Stream tasks are kept in m_streams by type, and each
 * holds a QPointer to its ChildProcess, a tag and a chunk size. Child output is tagged, emitted
 * and added to m_unsent. onBytesWritten() subtracts from m_unsent, and updateFlow() pauses or
 * resumes every child against that one shared count. The syslog task is a SyslogForwarder held in
 * m_syslog.
 */
#include "platform/process/taskmanager.h"

#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"
#include "platform/core/sysroot.h"
#include "platform/process/childprocess.h"
#include "platform/process/syslogforwarder.h"

#include <QMetaMethod>
#include <QProcess>
#include <QThread>

namespace {

const char* const kSyslogFile = "/var/volatile/log/messages";

bool isKnown(TaskType type)
{
    // Relies on the enumerators being contiguous from 0 to 3; this also keeps typeName's index in
    // range.
    return type >= PING_TASK && type <= REALTIME_SYSLOG_TASK;
}

QString typeName(TaskType type)
{
    // Indexed by the enum value, so this order must follow TaskType.
    static const char* const names[] = { "ping", "traceroute", "packet capture", "syslog" };
    return QString::fromLatin1(names[type]);
}

} // namespace

TaskManager::TaskManager()
{
    // The name lets TaskType travel through queued signal connections.
    qRegisterMetaType<TaskType>("TaskType");
}

// The children are QObject children: ChildProcess kills and reaps its process when destroyed.
TaskManager::~TaskManager() = default;

void TaskManager::start(
    TaskType type, const QString& command, unsigned int cacheSize, const QString& tag)
{
    // The lambda holds copies of the arguments. On the owner thread the repeated call passes this
    // check and goes on.
    if (postToOwner(
            [this, type, command, cacheSize, tag] { start(type, command, cacheSize, tag); }))
        return;
    if (!isKnown(type)) {
        orvError(QStringLiteral("TaskManager: unknown task type %1").arg(int(type)));
        return;
    }
    // The old task is removed first, so none of its output is emitted once the new one starts.
    stopTask(type);
    if (type == REALTIME_SYSLOG_TASK)
        startSyslog(command);
    else
        startStream(type, command, cacheSize, tag);
}

void TaskManager::stop(TaskType type)
{
    if (postToOwner([this, type] { stop(type); }))
        return;
    if (isKnown(type))
        stopTask(type);
}

bool TaskManager::isRunning(TaskType type) const
{
    if (type == REALTIME_SYSLOG_TASK)
        return !m_syslog.isNull();
    const auto it = m_streams.find(type);
    return it != m_streams.end() && it->second.child;
}

void TaskManager::stopAll()
{
    m_streams.clear();
    // Deleting a null pointer is a no-op, so a missing syslog task needs no check.
    delete m_syslog.data();
    // ChildProcess kills its process group and reaps the child when destroyed.
    qDeleteAll(findChildren<ChildProcess*>(QString(), Qt::FindDirectChildrenOnly));
    m_unsent = 0;
}

void TaskManager::onBytesWritten(qint64 bytes)
{
    if (postToOwner([this, bytes] { onBytesWritten(bytes); }))
        return;
    if (bytes <= 0)
        return;
    // Clamped at 0 because the socket's count also includes frames that were never added here; for
    // example, 1000 unsent minus 1500 written gives 0.
    m_unsent = qMax<qint64>(0, m_unsent - bytes);
    updateFlow();
}

void TaskManager::onEdmConnectionClosed()
{
    if (postToOwner([this] { onEdmConnectionClosed(); }))
        return;
    // The syslog task is left out because it does not depend on the connection.
    for (const TaskType type : { PING_TASK, TRACEROUTE_TASK, PACKAGE_CAPTURE_TASK })
        stopTask(type);
    m_unsent = 0;
}

// Stops run on the request's worker thread and starts on the main thread; queueing both to the
// owner keeps every task object on one thread and applies the calls in the order they were made.
bool TaskManager::postToOwner(std::function<void()> call)
{
    if (QThread::currentThread() == thread())
        return false;
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
    return true;
}

void TaskManager::startStream(
    TaskType type, const QString& command, unsigned int cacheSize, const QString& tag)
{
    const QString name = typeName(type);
    const QStringList argv = QProcess::splitCommand(command);
    if (argv.isEmpty()) {
        orvError(QStringLiteral("task %1: empty command").arg(name));
        return;
    }
    // cacheSize 1 becomes 4096 bytes and 1000 becomes 262144. Their unsent bounds are 512 KiB (the
    // minimum) and 1 MiB.
    const qint64 chunkSize = qint64(qBound(kMinCacheKiB, cacheSize, kMaxCacheKiB)) * 1024;
    auto* child = new ChildProcess(QStringLiteral("task %1").arg(name), this);
    const auto errorOutput = type == PACKAGE_CAPTURE_TASK ? ChildProcess::ErrorOutput::Logged
                                                          : ChildProcess::ErrorOutput::Merged;
    QString error;
    // On failure the child is deleted at once and no entry is recorded, so isRunning() stays
    // false.
    if (!child->start(argv, errorOutput, int(chunkSize), &error)) {
        orvError(QStringLiteral("task %1: cannot run \"%2\": %3")
                     .arg(name, orv::excerpt(argv.first()), error));
        delete child;
        return;
    }
    connect(child, &ChildProcess::output, this,
        [this, type](const QByteArray& data) { forward(type, data); });
    connect(child, &ChildProcess::finished, this,
        [this, type, child](int waitStatus) { onStreamFinished(type, child, waitStatus); });
    m_streams[type] = Stream { child, tag.toUtf8(), chunkSize };
    // A new child starts paused if the shared count is already at or above its bound.
    updateFlow();
    orvInfo(QStringLiteral("task %1 started, pid %2, tag %3, cache %4 KiB: %5")
                .arg(name, QString::number(child->pid()), tag, QString::number(cacheSize),
                    orv::excerpt(command)));
}

void TaskManager::startSyslog(const QString& destination)
{
    auto* forwarder = new SyslogForwarder(orv::devicePath(QString::fromLatin1(kSyslogFile)), this);
    connect(forwarder, &SyslogForwarder::failed, this, [this, forwarder] {
        // The entry is cleared only if this forwarder is still the current one; deleteLater is
        // used because the forwarder is inside its own emit.
        if (m_syslog == forwarder)
            m_syslog.clear();
        forwarder->deleteLater();
    });
    if (!forwarder->start(destination)) {
        delete forwarder;
        return;
    }
    m_syslog = forwarder;
    orvInfo(QStringLiteral("task syslog started: %1").arg(destination));
}

void TaskManager::stopTask(TaskType type)
{
    if (type == REALTIME_SYSLOG_TASK) {
        if (m_syslog) {
            delete m_syslog.data();
            orvInfo(QStringLiteral("task syslog stopped"));
        }
        return;
    }
    const auto it = m_streams.find(type);
    if (it == m_streams.end())
        return;
    // The QPointer is copied before erase destroys the Stream. Once the entry is gone, forward()
    // drops any further output from this child.
    const QPointer<ChildProcess> child = it->second.child;
    m_streams.erase(it);
    if (child) {
        // Reaped in the background; its finished() only deletes it.
        child->terminate();
        orvInfo(QStringLiteral("task %1 stopped, pid %2").arg(typeName(type)).arg(child->pid()));
    }
}

void TaskManager::forward(TaskType type, const QByteArray& data)
{
    const auto it = m_streams.find(type);
    // Output is neither counted nor emitted while nothing is connected, so m_unsent cannot grow
    // with no writer to lower it.
    if (it == m_streams.end()
        || !isSignalConnected(QMetaMethod::fromSignal(&TaskManager::sendPackageData)))
        return;
    // The tag is repeated on every chunk and counts as unsent together with the data.
    const QByteArray frame = it->second.tag + data;
    m_unsent += frame.size();
    emit sendPackageData(frame);
    updateFlow();
}

void TaskManager::onStreamFinished(TaskType type, ChildProcess* child, int waitStatus)
{
    const auto it = m_streams.find(type);
    if (it != m_streams.end() && it->second.child == child) {
        m_streams.erase(it);
        orvInfo(QStringLiteral("task %1 ended: %2")
                    .arg(typeName(type), ChildProcess::describeStatus(waitStatus)));
    }
    // Deleted whether or not the entry matched, including children that stopTask() already
    // removed.
    child->deleteLater();
}

void TaskManager::updateFlow()
{
    for (const auto& entry : m_streams) {
        const Stream& stream = entry.second;
        if (stream.child)
            stream.child->setPaused(m_unsent >= unsentBound(stream.chunkSize));
    }
}
