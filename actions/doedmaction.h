#pragma once

#include "actions/edmactiontype.h"
#include "actions/maintenancesequence.h"
#include "platform/process/commandrunner.h"

#include <QDBusMessage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <utility>

// Time limits of the action runners; tests shorten them.
struct EdmActionLimits
{
    int maintenanceMs = 120000; // one foreground reboot or factory reset line
    // The program that runs a factory reset's lines (MaintenanceSequence): the agent's own.
    QString maintenanceRunner = QString::fromLatin1(MaintenanceSequence::kOwnProgram);
    int captureMs = 1000;
    int logExportMs = 3000; // the archive, and again its reading back
    int statusCommandMs = 1000;
    int pauseAfterUploadMs = 1000;
};

// One remote action: validates an ActionReq (in its JSON form) and carries it out with the runner
// of its type from the action table, answering with the JSON form of an ActionRsp.
//
// Made by the entry point for one request and destroyed when the call returns; everything runs
// synchronously on the caller's thread (a bus reader for the server's requests, the main thread
// for the test command), blocking it for the commands, the D-Bus calls and the pauses. Its
// signals are connected directly by the entry point: sendDbus to the module's remote call, the
// start and stop signals of the diagnostic streams to the request handler's relays.
//
// Maintenance command lines are never killed mid-way: a reboot or factory reset line that ends
// in "&" is started in the background (see CommandRunner), and a foreground line is waited for
// until it ends, up to Limits::maintenanceMs; a factory reset runs no further line after one
// that was still running at that bound. A factory reset's lines are run by a process of their own
// (MaintenanceSequence), which outlives the agent, and the answer comes once it has started.
//
// The produced files are written under the sysroot, but the paths that leave the process (the
// answer's "fileName", the upload request) are device paths, as the phone names them.
class DoEdmAction : public QObject
{
    Q_OBJECT
public:
    using Validator = std::function<bool(DoEdmAction*)>;
    using Runner = std::function<QJsonObject(DoEdmAction*)>;

    // Result codes of an answer.
    enum Result {
        Done = 0,
        NoSuchAction = 1,
        InvalidRequest = 2,
        CommandTimedOut = 3,
        NoFile = 4,
    };

    using Limits = EdmActionLimits;

    // The action table: validator (may be empty) and runner of every type that has an entry.
    static const std::map<EdmActionType, std::pair<Validator, Runner>> _action;

    DoEdmAction(EdmActionType type, const QJsonObject& request, const Limits& limits = Limits());

    // Whether the type has an entry and the request passes its validator; otherwise sets the
    // error code (1 no entry, 2 invalid).
    bool validate();
    // The runner's answer. Only after validate() returned true.
    QJsonObject execute();

    bool OnGeneralValidator();
    bool OnLogLevelChangeValidator();
    bool OnSystemStatusValidator();
    // Ping and traceroute: "seq" and a "url" that is one host token (see HostTarget). The
    // target goes onto a command line, where anything more would be read as options.
    bool OnHostTargetValidator();
    // Real-time syslog: "seq" and a "url" that is "udp://host:port", "host:port" or "host".
    bool OnSyslogDestinationValidator();

    QJsonObject OnConfigUpdateRun();
    QJsonObject OnFirmwareUpdateRun();
    QJsonObject OnRebootRun();
    QJsonObject OnResetFlashRun();
    QJsonObject OnScreenCaptureRun();
    QJsonObject OnLogExportRun();
    QJsonObject OnSystemStatusRun();

    // The diagnostic streams: a start hands its command line (or the syslog destination) to the
    // connection by its signal, a stop only signals; each answers 0 at once.
    QJsonObject OnPackageCaptureStartRun();
    QJsonObject OnPackageCaptureStopRun();
    QJsonObject OnSyslogStartRun();
    QJsonObject OnSyslogStopRun();
    QJsonObject OnPingStartRun();
    QJsonObject OnPingStopRun();
    QJsonObject OnTracerouteStartRun();
    QJsonObject OnTracerouteStopRun();
    // Writes the request's "level" (0 when absent) as text to the setting "DeviceLogLevel".
    QJsonObject OnLogLevelChangeRun();

    int lastErrCode() const { return _lastErrCode; }
    EdmActionType actionType() const { return _actionType; }

    // The answer with this result: "seq" as the request has it (absent when it has none),
    // "actionType" and "result".
    QJsonObject response(int result) const;

    // The output of the command, "-1" when it did not finish in time or could not be started.
    QString runCommand(const QString& command, int timeoutMs);

    // Asks "sipmmi" to upload the file at the device path `path` to the request's url, and
    // waits for its answer (whose content does not matter).
    void uploadFile(const QString& path, int fileType);

signals:
    void sendDbus(QString module, QString func, QList<QVariant> args, bool sync,
        std::shared_ptr<QDBusMessage> reply);
    void startCapture(const QString& cmd);
    void stopCapture();
    void startPing(const QString& cmd);
    void stopPing();
    void startTraceroute(const QString& cmd);
    void stopTraceroute();
    void startSyslog(const QString& cmd);
    void stopSyslog();

private:
    QJsonObject updateRun();
    // The device path of a new file in the entry's "dst": MAC, "_", time stamp, suffix. False
    // (logged) when the MAC setting is no MAC address: it would put its text into the path.
    bool newFilePath(const QString& suffix, QString* path) const;
    // Whether the directory of the device path `file` may be written into; logs why not.
    bool writableDirFor(const QString& file) const;
    QJsonObject fileResponse(int result, const QString& file) const;
    // Removes the device path `file` (a broken or partial product), logs why, answers `result`.
    QJsonObject dropFile(int result, const QString& file, const QString& why);
    // Whether the program exited with a code of at most `highestCode` (not by a signal).
    static bool exitedWithin(const CommandRunner::Result& result, int highestCode);
    static QString exitText(const CommandRunner::Result& result);
    QJsonObject uploadAndAnswer(const QString& file);
    QString url() const;
    // `tool` (or `tool6` on an IPv6 phone), the request's "args" or `defaultOptions`, the url.
    QString diagnosticLine(const char* tool, const char* defaultOptions) const;

    EdmActionType _actionType;
    QJsonObject _request;
    int _lastErrCode = 0;
    QVariantMap _cmdMap;
    Limits m_limits;
};
