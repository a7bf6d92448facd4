/*
 * Process-wide logger. The level comes from ORV_LOG_LEVEL or a DeviceLogLevel value, and admits()
 * decides for each severity whether a line goes out. write() formats the line for the journal or
 * with a time stamp, then sends it to standard error under one mutex. Qt's own messages can take
 * the same path.
 */
#include "platform/core/orvlogger.h"

#include <QDateTime>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace {

QLoggingCategory& traceCategory()
{
    // The category starts with only warnings on. updateTraceCategory() then sets its debug output
    // from the level.
    static QLoggingCategory category("orv.trace", QtWarningMsg);
    return category;
}

constexpr int kDefaultLevel = OrvLogger::Info;

const char* severityName(int severity)
{
    static const char* const names[]
        = { "emerg", "alert", "crit", "error", "warning", "notice", "info", "debug" };
    // Severities outside 0-7 print as "?".
    return (severity >= 0 && severity <= 7) ? names[severity] : "?";
}

// The lowest level at which a writer of that severity prints.
bool admits(int level, int severity)
{
    switch (severity) {
    case OrvLogger::Emergency:
        return level >= 0;
    case OrvLogger::Error:
        return level > 2;
    case OrvLogger::Warning:
        return level > 3;
    case OrvLogger::Info:
        return level > 5;
    case OrvLogger::Debug:
        return level > 6;
    default:
        // Alert, Critical, Notice and any other value print once the level reaches them. The named
        // cases keep the same rule; for example, Error needs a level above 2, which is 3 or more.
        return level >= severity;
    }
}

int parseEnvironmentLevel(bool* ok)
{
    const QByteArray text = qgetenv("ORV_LOG_LEVEL");
    *ok = false;
    // An unset or empty variable is not an error. ok stays false, so the DeviceLogLevel setting
    // can still decide the level.
    if (text.isEmpty())
        return kDefaultLevel;
    const int value = text.toInt(ok);
    *ok = *ok && value >= 0 && value <= 7;
    // Text such as "9" or "x" also yields 6 with ok false, and the constructor reports it.
    return *ok ? value : kDefaultLevel;
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    OrvLogger* log = OrvLogger::logger();
    switch (type) {
    case QtDebugMsg:
        if (OrvLogger::enabled(OrvLogger::Debug))
            log->write(OrvLogger::Debug, text);
        break;
    case QtInfoMsg:
        if (OrvLogger::enabled(OrvLogger::Info))
            log->write(OrvLogger::Info, text);
        break;
    case QtWarningMsg:
        if (OrvLogger::enabled(OrvLogger::Warning))
            log->write(OrvLogger::Warning, text);
        break;
    case QtCriticalMsg:
        if (OrvLogger::enabled(OrvLogger::Error))
            log->write(OrvLogger::Error, text);
        break;
    case QtFatalMsg:
        // A fatal message is written whatever the level, and then the process aborts.
        log->write(OrvLogger::Emergency, text);
        std::abort();
    }
}

// systemd names the journal stream it connected in JOURNAL_STREAM ("device:inode"). When that is
// still standard error, each line starts with the "<N>" prefix the journal reads as the
// severity, and goes without a time stamp, which the journal keeps itself.
bool stderrIsJournal()
{
    // This is worked out once, on first use. A later change to the environment or to descriptor 2
    // is not seen.
    static const bool journal = [] {
        const QByteArray stream = qgetenv("JOURNAL_STREAM");
        struct stat st = {};
        if (stream.isEmpty() || ::fstat(2, &st) != 0)
            return false;
        return stream
            == QByteArray::number(qulonglong(st.st_dev)) + ':'
            + QByteArray::number(qulonglong(st.st_ino));
    }();
    return journal;
}

std::mutex& outputMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

// The logger decides whether traces are on, so it must exist before the first trace is tested.
const QLoggingCategory& orvTrace()
{
    static const bool levelKnown = (OrvLogger::logger(), true);
    (void)levelKnown;
    return traceCategory();
}

OrvLogger::OrvLogger()
{
    m_clock.start();
    bool ok = false;
    m_level = parseEnvironmentLevel(&ok);
    // Only a valid variable fixes the level. An invalid one leaves DeviceLogLevel free to set it.
    m_fixedByEnvironment = ok;
    // This warning is sent through write(), so it goes out whatever the level.
    if (!ok && !qgetenv("ORV_LOG_LEVEL").isEmpty())
        write(Warning,
            QStringLiteral("ORV_LOG_LEVEL=%1 is not a level 0-7; using %2")
                .arg(QString::fromLocal8Bit(qgetenv("ORV_LOG_LEVEL")))
                .arg(kDefaultLevel));
    updateTraceCategory();
}

OrvLogger::~OrvLogger() = default;

// The name is not used; every call returns the same object.
OrvLogger* OrvLogger::logger(const QString&)
{
    // Never destroyed: threads that outlive main() may still log while statics are torn down.
    static OrvLogger* const instance = new OrvLogger;
    return instance;
}

void OrvLogger::setLevel(int level)
{
    // Out-of-range values are clamped: 9 becomes 7, and -1 becomes 0.
    m_level = qBound(0, level, 7);
    updateTraceCategory();
}

int OrvLogger::level() const
{
    return m_level.load(std::memory_order_relaxed);
}

bool OrvLogger::enabled(int severity)
{
    return admits(logger()->level(), severity);
}

void OrvLogger::emergency(const QString& text)
{
    // The level is tested here too, because these public methods can be called without the macros.
    if (admits(level(), Emergency))
        write(Emergency, text);
}

void OrvLogger::error(const QString& text)
{
    if (admits(level(), Error))
        write(Error, text);
}

void OrvLogger::warning(const QString& text)
{
    if (admits(level(), Warning))
        write(Warning, text);
}

void OrvLogger::info(const QString& text)
{
    if (admits(level(), Info))
        write(Info, text);
}

void OrvLogger::info(const char* text)
{
    info(QString::fromUtf8(text));
}

void OrvLogger::debug(const QString& text)
{
    if (admits(level(), Debug))
        write(Debug, text);
}

void OrvLogger::applyDeviceLogLevel(const QString& value)
{
    if (m_fixedByEnvironment)
        return;
    static const int map[] = { 0, 3, 4, 5, 6, 7 };
    bool ok = false;
    const int schemaLevel = value.toInt(&ok);
    // A null value (an absent key) restores the default 6. An empty string is not null: it fails
    // toInt and leaves the level as it was. "2" maps to 4, which is Warning.
    if (value.isNull()) {
        setLevel(kDefaultLevel);
    } else if (ok && schemaLevel >= 0 && schemaLevel <= 5) {
        setLevel(map[schemaLevel]);
    } else {
        write(Warning,
            QStringLiteral("DeviceLogLevel \"%1\" is not 0-5; level stays %2")
                .arg(value)
                .arg(level()));
    }
}

void OrvLogger::installQtMessageHandler()
{
    qInstallMessageHandler(qtMessageHandler);
}

void OrvLogger::write(int severity, const QString& text)
{
    // The line is built before the mutex is taken, so the lock covers only the single fwrite and
    // flush. This keeps lines from different threads whole.
    const QByteArray line = stderrIsJournal()
        ? '<' + QByteArray::number(qBound(0, severity, 7)) + '>' + text.toUtf8() + '\n'
        : QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8()
            + " <" + severityName(severity) + "> " + text.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(outputMutex());
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void OrvLogger::writeCounted(int severity, const QString& kind, const QString& text)
{
    quint64 held = 0;
    {
        std::lock_guard<std::mutex> lock(m_burstLock);
        const qint64 now = m_clock.elapsed();
        const auto found = m_bursts.find(kind);
        // With a 10000 ms window, a line at 0 ms is written. Lines at 2000 and 5000 ms are only
        // counted. A line at 12000 ms is written with " (2 more like it ...)", and the window
        // restarts there. Repeats do not extend the window.
        if (found != m_bursts.end() && now - found->second.writtenAt < m_burstWindowMs) {
            ++found->second.held;
            return;
        }
        Burst& burst = m_bursts[kind];
        held = burst.held;
        burst = Burst { now, 0 };
    }
    // The line is written after the burst lock is released, so a slow standard error does not hold
    // up other callers.
    if (held == 0)
        write(severity, text);
    else
        write(severity,
            text + QStringLiteral(" (%1 more like it since the last one shown)").arg(held));
}

void OrvLogger::setBurstWindow(int ms)
{
    std::lock_guard<std::mutex> lock(m_burstLock);
    m_burstWindowMs = ms;
}

void OrvLogger::updateTraceCategory()
{
    // Both Qt's default category and the trace category get debug output only at level 7.
    traceCategory().setEnabled(QtDebugMsg, admits(level(), Debug));
    if (QLoggingCategory* def = QLoggingCategory::defaultCategory())
        def->setEnabled(QtDebugMsg, admits(level(), Debug));
}
