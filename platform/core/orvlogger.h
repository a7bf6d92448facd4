#pragma once

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QString>

#include <atomic>
#include <map>
#include <mutex>

// Category of the message traces (codec, handlers, envelope). Its debug output is enabled only
// while the logger reports debug, so a trace costs one flag test when it is off.
Q_DECLARE_LOGGING_CATEGORY(orvTrace)

// The framework logger. One process-wide object; thread-safe.
//
// The level is a syslog severity threshold (0-7). It comes from ORV_LOG_LEVEL when that is set,
// otherwise from the setting "DeviceLogLevel" (0..5 mapped to 0, 3, 4, 5, 6, 7), otherwise 6.
// Each writer prints only when the level admits it: emergency at level >= 0, error above 2,
// warning above 3, info above 5, debug above 6. Lines go to standard error, one write each.
class OrvLogger
{
public:
    enum Severity { Emergency = 0, Alert, Critical, Error, Warning, Notice, Info, Debug };

    static OrvLogger* logger(const QString& name = QString());

    virtual ~OrvLogger();
    virtual void setLevel(int level);
    virtual int level() const;

    void emergency(const QString& text);
    void error(const QString& text);
    void warning(const QString& text);
    void info(const QString& text);
    void info(const char* text);
    void debug(const QString& text);

    // Applies a "DeviceLogLevel" value unless ORV_LOG_LEVEL fixes the level.
    void applyDeviceLogLevel(const QString& value);
    // Routes Qt's own messages (qDebug, qWarning, ...) through this logger.
    void installQtMessageHandler();

    static bool enabled(int severity);
    void write(int severity, const QString& text);

    // For lines that outside input can repeat at will (a server sending bad frames, a local
    // process flooding events): writes `text` unless a line of the same `kind` went out less than
    // the burst window ago. Such repeats are counted, and the count goes out with the next line
    // of that kind. A kind names the call site, and what else tells its lines apart (a state);
    // never the input itself, so that the kinds stay few.
    void writeCounted(int severity, const QString& kind, const QString& text);
    static constexpr int kBurstWindowMs = 10000;
    void setBurstWindow(int ms);

private:
    struct Burst
    {
        qint64 writtenAt = 0;
        quint64 held = 0;
    };

    OrvLogger();
    void updateTraceCategory();

    std::atomic<int> m_level;
    bool m_fixedByEnvironment = false;
    std::mutex m_burstLock; // guards the three below
    QElapsedTimer m_clock;
    std::map<QString, Burst> m_bursts;
    int m_burstWindowMs = kBurstWindowMs;
};

// Shorthands that test the level before building the text.
#define ORV_LOG_AT(severity, method, text)                                                         \
    do {                                                                                           \
        if (OrvLogger::enabled(severity))                                                          \
            OrvLogger::logger()->method(text);                                                     \
    } while (0)
#define orvEmergency(text) ORV_LOG_AT(OrvLogger::Emergency, emergency, text)
#define orvError(text) ORV_LOG_AT(OrvLogger::Error, error, text)
#define orvWarning(text) ORV_LOG_AT(OrvLogger::Warning, warning, text)
#define orvInfo(text) ORV_LOG_AT(OrvLogger::Info, info, text)
#define orvDebug(text) ORV_LOG_AT(OrvLogger::Debug, debug, text)
// Lines that outside input can repeat: a burst of one kind is counted, not repeated.
#define orvErrorCounted(kind, text)                                                                \
    do {                                                                                           \
        if (OrvLogger::enabled(OrvLogger::Error))                                                  \
            OrvLogger::logger()->writeCounted(OrvLogger::Error, kind, text);                       \
    } while (0)
#define orvWarningCounted(kind, text)                                                              \
    do {                                                                                           \
        if (OrvLogger::enabled(OrvLogger::Warning))                                                \
            OrvLogger::logger()->writeCounted(OrvLogger::Warning, kind, text);                     \
    } while (0)
