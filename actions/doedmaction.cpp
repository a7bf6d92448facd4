#include "actions/doedmaction.h"

#include "actions/diagnosticoptions.h"
#include "actions/edmactionhelper.h"
#include "actions/hosttarget.h"
#include "actions/producedfiles.h"
#include "platform/bus/uploadmodule.h"
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"
#include "platform/core/outsidefile.h"
#include "platform/core/shutdown.h"
#include "platform/core/sysroot.h"
#include "platform/core/workdir.h"
#include "platform/process/childprocess.h"
#include "platform/process/syslogforwarder.h"
#include "proto/ExternalProxy.pb.h"
#include "proto/secretmask.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QUrl>

#include <random>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The schema's numbers are the table's keys and the server's words.
static_assert(int(EdmActionType::CONFIG_UPDATE) == ::CONFIG_UPDATE
    && int(EdmActionType::REBOOT) == ::REBOOT && int(EdmActionType::LOG_EXPROT) == ::LOG_EXPROT
    && int(EdmActionType::CONFIG_EXPROT) == ::CONFIG_EXPROT
    && int(EdmActionType::SYSTEM_STATUS) == ::SYSTEM_STATUS
    && int(EdmActionType::TRACEROUTE_STOP) == ::TRACEROUTE_STOP);

// Before main, like the table: the module's action slot is invoked by this name.
[[maybe_unused]] const int registered = qRegisterMetaType<EdmActionType>("EdmActionType");

const char kFrameBuffer[] = "/dev/fb0";
const char kScreenBitmap[] = "/data/home/admin/screen.bmp";
const char kStatusFile[] = "/tmp/edm_tmp/systemStatus.txt";
// A screen picture larger than this is not copied: no screen of a phone makes one.
constexpr qint64 kMaxPictureBytes = 64 * 1024 * 1024;

std::pair<DoEdmAction::Validator, DoEdmAction::Runner> entry(
    bool (DoEdmAction::*validator)(), QJsonObject (DoEdmAction::*runner)())
{
    DoEdmAction::Validator check;
    if (validator)
        check = [validator](DoEdmAction* action) { return (action->*validator)(); };
    return { check, [runner](DoEdmAction* action) { return (action->*runner)(); } };
}

QString text(const QVariantMap& map, const char* key)
{
    return map.value(QLatin1String(key)).toString();
}

// What identifies one version of a file: a picture left from an earlier capture keeps it, a
// picture written by this capture does not.
struct FileStamp
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};

    static FileStamp of(const QString& path)
    {
        FileStamp stamp;
        struct stat info = {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return stamp;
        stamp.exists = true;
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.size = info.st_size;
        stamp.modified = info.st_mtim;
        stamp.changed = info.st_ctim;
        return stamp;
    }
    bool sameAs(const FileStamp& other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode
            && size == other.size && modified.tv_sec == other.modified.tv_sec
            && modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec
            && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// Copies the picture another program left at `from` (read as an OutsideFile: no link, no FIFO)
// to `to` in the working directory, replacing a file of that name: two captures in the same
// second have the same name, and the later one is the picture asked for.
bool copyPicture(const QString& from, const QString& to, QString* why)
{
    const OutsideFile source(from);
    if (!source.isOpen()) {
        *why = source.error();
        return false;
    }
    if (source.size() > kMaxPictureBytes) {
        *why = QStringLiteral("%1 bytes, more than a screen's").arg(source.size());
        return false;
    }
    QSaveFile target(to);
    if (!target.open(QIODevice::WriteOnly)) {
        *why = target.errorString();
        return false;
    }
    constexpr qint64 kChunk = 256 * 1024;
    for (qint64 offset = 0; offset < source.size(); offset += kChunk) {
        const QByteArray chunk = source.read(offset, kChunk);
        if (chunk.isEmpty() || target.write(chunk) != chunk.size()) {
            *why = chunk.isEmpty() ? QStringLiteral("read error") : target.errorString();
            target.cancelWriting();
            return false;
        }
    }
    if (!target.commit()) {
        *why = target.errorString();
        return false;
    }
    return true;
}

} // namespace

const std::map<EdmActionType, std::pair<DoEdmAction::Validator, DoEdmAction::Runner>>
    DoEdmAction::_action = {
        { EdmActionType::CONFIG_UPDATE,
            entry(&DoEdmAction::OnGeneralValidator, &DoEdmAction::OnConfigUpdateRun) },
        { EdmActionType::FIRMWARE_UPDATE,
            entry(&DoEdmAction::OnGeneralValidator, &DoEdmAction::OnFirmwareUpdateRun) },
        { EdmActionType::REBOOT, entry(nullptr, &DoEdmAction::OnRebootRun) },
        { EdmActionType::RESET_FLASH, entry(nullptr, &DoEdmAction::OnResetFlashRun) },
        { EdmActionType::SCREEN_CAPTURE,
            entry(&DoEdmAction::OnGeneralValidator, &DoEdmAction::OnScreenCaptureRun) },
        { EdmActionType::PACKAGE_CAPTURE_START,
            entry(nullptr, &DoEdmAction::OnPackageCaptureStartRun) },
        { EdmActionType::PACKAGE_CAPTURE_STOP,
            entry(nullptr, &DoEdmAction::OnPackageCaptureStopRun) },
        { EdmActionType::LOG_EXPROT,
            entry(&DoEdmAction::OnGeneralValidator, &DoEdmAction::OnLogExportRun) },
        { EdmActionType::LOG_LEVEL_CHANGE,
            entry(&DoEdmAction::OnLogLevelChangeValidator, &DoEdmAction::OnLogLevelChangeRun) },
        { EdmActionType::REAL_TIME_SYSLOG_START,
            entry(&DoEdmAction::OnSyslogDestinationValidator, &DoEdmAction::OnSyslogStartRun) },
        { EdmActionType::REAL_TIME_SYSLOG_STOP, entry(nullptr, &DoEdmAction::OnSyslogStopRun) },
        { EdmActionType::SYSTEM_STATUS,
            entry(&DoEdmAction::OnSystemStatusValidator, &DoEdmAction::OnSystemStatusRun) },
        { EdmActionType::PING_START,
            entry(&DoEdmAction::OnHostTargetValidator, &DoEdmAction::OnPingStartRun) },
        { EdmActionType::PING_STOP, entry(nullptr, &DoEdmAction::OnPingStopRun) },
        { EdmActionType::TRACEROUTE_START,
            entry(&DoEdmAction::OnHostTargetValidator, &DoEdmAction::OnTracerouteStartRun) },
        { EdmActionType::TRACEROUTE_STOP, entry(nullptr, &DoEdmAction::OnTracerouteStopRun) },
    };

DoEdmAction::DoEdmAction(EdmActionType type, const QJsonObject& request, const Limits& limits)
    : _actionType(type)
    , _request(request)
    , _cmdMap(factory::getInstance<EdmActionHelper>()->entry(type))
    , m_limits(limits)
{ }

// ---- Frame ------------------------------------------------------------------------------------

bool DoEdmAction::validate()
{
    const auto found = _action.find(_actionType);
    if (found == _action.end()) {
        _lastErrCode = NoSuchAction;
        return false;
    }
    const Validator& validator = found->second.first;
    return !validator || validator(this);
}

QJsonObject DoEdmAction::execute()
{
    const auto found = _action.find(_actionType);
    if (found == _action.end())
        return response(NoSuchAction);
    return found->second.second(this);
}

QJsonObject DoEdmAction::response(int result) const
{
    QJsonObject answer;
    if (_request.contains(QLatin1String("seq")))
        answer.insert(QStringLiteral("seq"), _request.value(QLatin1String("seq")));
    answer.insert(QStringLiteral("actionType"), int(_actionType));
    answer.insert(QStringLiteral("result"), result);
    return answer;
}

QString DoEdmAction::url() const
{
    return _request.value(QLatin1String("url")).toString();
}

bool DoEdmAction::OnGeneralValidator()
{
    const bool valid = _request.contains(QLatin1String("seq"))
        && _request.contains(QLatin1String("url")) && !url().isEmpty()
        && QUrl(url(), QUrl::TolerantMode).isValid();
    if (!valid)
        _lastErrCode = InvalidRequest;
    return valid;
}

bool DoEdmAction::OnLogLevelChangeValidator()
{
    orvDebug(QStringLiteral("DoEdmAction::OnLogLevelChangeValidator "));
    const bool hasLevel = _request.contains(QLatin1String("level"));
    orvDebug(QStringLiteral("DoEdmAction::seq =%1, contains level=%2, level =%3")
                 .arg(orv::excerpt(_request.value(QLatin1String("seq")).toString()))
                 .arg(hasLevel ? 1 : 0)
                 .arg(hasLevel ? _request.value(QLatin1String("level")).toInt() : -1));
    if (_request.contains(QLatin1String("seq")))
        return true;
    _lastErrCode = InvalidRequest;
    orvEmergency(QStringLiteral("DoEdmAction::OnLogLevelChangeValidator _lastErrCode = 2"));
    return false;
}

bool DoEdmAction::OnSystemStatusValidator()
{
    const bool valid = _request.contains(QLatin1String("seq"))
        && _request.contains(QLatin1String("url")) && _request.contains(QLatin1String("sysType"))
        && !_request.value(QLatin1String("sysType")).toArray().isEmpty();
    if (!valid)
        _lastErrCode = InvalidRequest;
    return valid;
}

bool DoEdmAction::OnHostTargetValidator()
{
    bool valid = _request.contains(QLatin1String("seq")) && _request.contains(QLatin1String("url"))
        && HostTarget::isHostToken(url());
    QString why;
    const auto tool = _actionType == EdmActionType::PING_START
        ? DiagnosticOptions::Tool::Ping
        : DiagnosticOptions::Tool::Traceroute;
    if (valid
        && !DiagnosticOptions::check(
            tool, _request.value(QLatin1String("args")).toString(), &why)) {
        orvError(QStringLiteral("action %1: options refused: %2")
                     .arg(int(_actionType))
                     .arg(orv::excerpt(why)));
        valid = false;
    }
    if (!valid)
        _lastErrCode = InvalidRequest;
    return valid;
}

bool DoEdmAction::OnSyslogDestinationValidator()
{
    SyslogForwarder::Destination destination;
    const bool valid = _request.contains(QLatin1String("seq"))
        && _request.contains(QLatin1String("url"))
        && SyslogForwarder::parseDestination(url(), &destination);
    if (!valid)
        _lastErrCode = InvalidRequest;
    return valid;
}

QString DoEdmAction::runCommand(const QString& command, int timeoutMs)
{
    return CommandRunner::runCommand(command, timeoutMs);
}

// ---- Maintenance ------------------------------------------------------------------------------

QJsonObject DoEdmAction::updateRun()
{
    // The update module downloads and installs on its own; nobody waits for it.
    UploadModule(PeerCall::relayOf(this)).update(url());
    return response(Done);
}

QJsonObject DoEdmAction::OnConfigUpdateRun()
{
    return updateRun();
}

QJsonObject DoEdmAction::OnFirmwareUpdateRun()
{
    return updateRun();
}

QJsonObject DoEdmAction::OnRebootRun()
{
    // One line, usually started in the background ("&"); a foreground one is waited for.
    MaintenanceSequence::run({ text(_cmdMap, "command") }, m_limits.maintenanceMs);
    return response(Done);
}

QJsonObject DoEdmAction::OnResetFlashRun()
{
    QStringList lines;
    for (const QVariant& line : _cmdMap.value(QStringLiteral("command")).toList())
        lines << line.toString();
    if (lines.isEmpty()
        || MaintenanceSequence::handOff(m_limits.maintenanceRunner, lines, m_limits.maintenanceMs))
        return response(Done);
    // Without a runner the lines run here, holding this thread, rather than not at all.
    orvWarning(QStringLiteral("factory reset runs on the request thread"));
    MaintenanceSequence::run(lines, m_limits.maintenanceMs);
    return response(Done);
}

// ---- Files ------------------------------------------------------------------------------------

bool DoEdmAction::newFilePath(const QString& suffix, QString* path) const
{
    // The MAC is a setting, which the server can write; in a file name it must be nothing else.
    const QString mac = factory::getInstance<ConfigMgr>()
                            ->get<QString>("CurrentEnetcfgMacaddr", QString())
                            .remove(QLatin1Char(':'));
    static const QRegularExpression twelveHexDigits(QStringLiteral("^[0-9A-Fa-f]{12}$"));
    if (!twelveHexDigits.match(mac).hasMatch()) {
        orvError(QStringLiteral("action %1: \"CurrentEnetcfgMacaddr\" is no MAC address (%2); no "
                                "file is made")
                     .arg(int(_actionType))
                     .arg(orv::excerpt(mac)));
        return false;
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    *path = text(_cmdMap, "dst") + mac + QLatin1Char('_') + stamp + suffix;
    return true;
}

bool DoEdmAction::writableDirFor(const QString& file) const
{
    if (QFileInfo(file).path() + QLatin1Char('/') == QLatin1String(orv::kWorkDir))
        orv::createWorkDir();
    const QString dir = orv::devicePath(QFileInfo(file).path());
    QString reason;
    if (orv::isPrivateDir(dir, &reason))
        return true;
    orvError(QStringLiteral("action %1: not writing into %2: %3")
                 .arg(int(_actionType))
                 .arg(dir, reason));
    return false;
}

QJsonObject DoEdmAction::fileResponse(int result, const QString& file) const
{
    QJsonObject answer = response(result);
    answer.insert(QStringLiteral("fileName"), result == Done ? file : QString());
    return answer;
}

QJsonObject DoEdmAction::uploadAndAnswer(const QString& file)
{
    if (!QFileInfo::exists(orv::devicePath(file)))
        return fileResponse(NoFile, file);
    orv::shareProducedFile(orv::devicePath(file));
    uploadFile(file, 1);
    Shutdown::sleepFor(std::chrono::milliseconds(qMax(0, m_limits.pauseAfterUploadMs)));
    return fileResponse(Done, file);
}

void DoEdmAction::uploadFile(const QString& path, int fileType)
{
    std::random_device source;
    std::mt19937 generator(source());
    const uint random = generator();
    const QString target = url() + QLatin1Char('/');
    orvInfo(QStringLiteral("upload %1 to %2").arg(path, orv::excerpt(secretmask::url(target))));
    // The answer never changes the action's (the module logs a failed call).
    UploadModule(PeerCall::relayOf(this)).upload(random, target, path, fileType);
}

QJsonObject DoEdmAction::OnScreenCaptureRun()
{
    const bool frameBuffer = QFileInfo::exists(orv::devicePath(kFrameBuffer));
    QString file;
    if (!newFilePath(frameBuffer ? QStringLiteral(".jpg") : QStringLiteral(".bmp"), &file)
        || !writableDirFor(file))
        return fileResponse(NoFile, file);
    const QString local = orv::devicePath(file);
    const QString bitmap = orv::devicePath(kScreenBitmap);
    const FileStamp before = FileStamp::of(bitmap);
    // A capture earlier in the same second left a file of this name; it must not pass for this
    // one's picture.
    QFile::remove(local);
    ProducedFiles::makeRoom(QFileInfo(local).path());

    // The grabber writes where it is told; the screen-buffer tool always leaves its picture in
    // the same place.
    const CommandRunner::Result result = frameBuffer
        ? CommandRunner::run(text(_cmdMap, "command_c"), { local }, m_limits.captureMs)
        : CommandRunner::run(text(_cmdMap, "command_b"), m_limits.captureMs);
    if (!result.finished())
        return dropFile(CommandTimedOut, file, QStringLiteral("did not finish in time"));
    if (!exitedWithin(result, 0))
        return dropFile(NoFile, file, exitText(result));
    if (!frameBuffer) {
        const FileStamp after = FileStamp::of(bitmap);
        QString why;
        if (after.exists && after.sameAs(before))
            orvError(
                QStringLiteral("screen capture: %1 is left from before, not taken").arg(bitmap));
        else if (after.exists && !copyPicture(bitmap, local, &why))
            orvError(QStringLiteral("screen capture: %1 not taken: %2").arg(bitmap, why));
    }
    if (QFileInfo::exists(local) && QFileInfo(local).size() == 0)
        return dropFile(NoFile, file, QStringLiteral("the picture is empty"));
    return uploadAndAnswer(file);
}

bool DoEdmAction::exitedWithin(const CommandRunner::Result& result, int highestCode)
{
    return WIFEXITED(result.waitStatus) && WEXITSTATUS(result.waitStatus) <= highestCode;
}

QString DoEdmAction::exitText(const CommandRunner::Result& result)
{
    return QStringLiteral("its program ended with %1")
        .arg(ChildProcess::describeStatus(result.waitStatus));
}

QJsonObject DoEdmAction::dropFile(int result, const QString& file, const QString& why)
{
    // Half a file is of no use to anyone and would only fill the directory.
    QFile::remove(orv::devicePath(file));
    orvError(QStringLiteral("action %1: %2 not sent: %3").arg(int(_actionType)).arg(file, why));
    return fileResponse(result, file);
}

QJsonObject DoEdmAction::OnLogExportRun()
{
    QString file;
    if (!newFilePath(QStringLiteral(".tgz"), &file) || !writableDirFor(file))
        return fileResponse(NoFile, file);
    const QString local = orv::devicePath(file);
    QFile::remove(local); // an export earlier in the same second
    ProducedFiles::makeRoom(QFileInfo(local).path());
    const CommandRunner::Result result = CommandRunner::run(text(_cmdMap, "command"),
        { local, orv::devicePath(text(_cmdMap, "src")) }, m_limits.logExportMs);
    if (!result.finished())
        return dropFile(CommandTimedOut, file, QStringLiteral("did not finish in time"));
    // tar says 1 when a log changed while it was read, which a live log does; the archive is
    // whole all the same. Whether it is, its reader tells.
    if (!exitedWithin(result, 1))
        return dropFile(NoFile, file, exitText(result));
    if (!QFileInfo::exists(local))
        return fileResponse(NoFile, file);
    const CommandRunner::Result listed
        = CommandRunner::run(QStringLiteral("tar -tzf"), { local }, m_limits.logExportMs);
    if (!listed.finished() || !exitedWithin(listed, 0))
        return dropFile(NoFile, file, QStringLiteral("the archive cannot be read back"));
    return uploadAndAnswer(file);
}

QJsonObject DoEdmAction::OnSystemStatusRun()
{
    const QString file = QString::fromLatin1(kStatusFile);
    if (!writableDirFor(file))
        return response(NoFile);
    QJsonObject status;
    // Each type runs once, however often the request names it.
    QSet<QString> done;
    for (const QJsonValue& type : _request.value(QLatin1String("sysType")).toArray()) {
        const QString key = QString::number(type.toInt());
        if (!_cmdMap.contains(key) || done.contains(key))
            continue;
        done.insert(key);
        const QString command = text(_cmdMap.value(key).toMap(), "command");
        status.insert(key, runCommand(command, m_limits.statusCommandMs));
    }
    const QByteArray json = QJsonDocument(status).toJson(QJsonDocument::Compact);
    orvDebug(QStringLiteral("OnSystemStatusRun:") + orv::excerpt(json));

    const QString local = orv::devicePath(file);
    QFile::remove(local);
    QFile out(local);
    // A stale or missing file must not be uploaded as if it were this status.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(json) != json.size()
        || !out.flush()) {
        orvError(
            QStringLiteral("system status: cannot write %1: %2").arg(local, out.errorString()));
        out.close();
        QFile::remove(local);
        return response(NoFile);
    }
    out.close();
    orv::shareProducedFile(local);
    uploadFile(file, 1);
    return response(Done);
}

// ---- Diagnostic streams -----------------------------------------------------------------------

QString DoEdmAction::diagnosticLine(const char* tool, const char* defaultOptions) const
{
    const bool ipv6
        = factory::getInstance<ConfigMgr>()->get<QString>("CurrentEnetcfgIpstack", QString())
        == QLatin1String("ipv6");
    const QString base
        = QString::fromLatin1(tool) + (ipv6 ? QStringLiteral("6 ") : QStringLiteral(" "));
    QString options = _request.value(QLatin1String("args")).toString();
    if (options.isEmpty())
        options = QString::fromLatin1(defaultOptions);
    return base + options + QLatin1Char(' ') + url();
}

QJsonObject DoEdmAction::OnPackageCaptureStartRun()
{
    emit startCapture(text(_cmdMap, "command"));
    return response(Done);
}

QJsonObject DoEdmAction::OnPackageCaptureStopRun()
{
    emit stopCapture();
    return response(Done);
}

QJsonObject DoEdmAction::OnSyslogStartRun()
{
    emit startSyslog(url());
    return response(Done);
}

QJsonObject DoEdmAction::OnSyslogStopRun()
{
    emit stopSyslog();
    return response(Done);
}

QJsonObject DoEdmAction::OnPingStartRun()
{
    emit startPing(diagnosticLine("ping", " -w 4 "));
    return response(Done);
}

QJsonObject DoEdmAction::OnPingStopRun()
{
    emit stopPing();
    return response(Done);
}

QJsonObject DoEdmAction::OnTracerouteStartRun()
{
    emit startTraceroute(diagnosticLine("traceroute", " -q 1 "));
    return response(Done);
}

QJsonObject DoEdmAction::OnTracerouteStopRun()
{
    emit stopTraceroute();
    return response(Done);
}

QJsonObject DoEdmAction::OnLogLevelChangeRun()
{
    const int level = _request.value(QLatin1String("level")).toInt(0);
    orvDebug(QStringLiteral("DoEdmAction::OnLogLevelChangeRun'%1'").arg(level));
    // The outcome is the settings service's; the store logs a failed write.
    factory::getInstance<ConfigMgr>()->setSettingsBatch(
        { { QStringLiteral("DeviceLogLevel"), QString::number(level) } });
    return response(Done);
}
