/*
 * Keeps the table of remote action commands, keyed by action type. The constructor fills it from
 * the command file under the sysroot, and falls back to defaultTable() when that file is missing
 * or cannot be opened. onLoadfileReq() fills it again when a reload request from the configuration
 * store names kFileType. setTable() swaps a whole new map in under the exclusive lock, while
 * entry() and table() take the shared lock and return copies, so a reader sees either the old
 * table or the new one, never a mix of both.
 */
#include "actions/edmactionhelper.h"

#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/core/sysroot.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <mutex>

const char EdmActionHelper::kCommandFile[]
    = "/etc/OrvApplication/module/ExternalProxy/system_command.json";
const char EdmActionHelper::kFileType[] = "DeviceEdmDignoseCmdCfg";

namespace {

// Wraps one command line as an entry of the form {"command": line}, the shape that most entries of
// the default table take.
QVariantMap command(const QString& line)
{
    return { { QStringLiteral("command"), line } };
}

} // namespace

EdmActionHelper::EdmActionHelper()
{
    load(orv::devicePath(QString::fromLatin1(kCommandFile)));
    // A queued call runs in the receiver's thread, and only a thread with an event loop runs it.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (thread() != app->thread())
            moveToThread(app->thread());
    }
    // The connection is queued, so the reload runs in the helper's own thread (the application
    // thread after the move above), not in the thread that emits loadFileRequest.
    connect(factory::getInstance<ConfigMgr>(), &ConfigMgr::loadFileRequest, this,
        &EdmActionHelper::onLoadfileReq, Qt::QueuedConnection);
}

QVariantMap EdmActionHelper::defaultTable()
{
    // Keys are action types as decimal text. Entry 3 holds a list of two command lines, entry 4
    // holds two capture commands plus a destination directory, and entry 12 holds numbered
    // sub-entries that are each an entry of their own.
    return {
        { QStringLiteral("2"),
            command(QStringLiteral(
                R"(/sbin/rebootbyappli --soft --reason "Reboot by Reboot CMD" --owner "VAD"&)")) },
        { QStringLiteral("3"),
            QVariantMap { { QStringLiteral("command"),
                QVariantList { QStringLiteral("reset_flash now"),
                    QStringLiteral(
                        R"(/sbin/rebootbyappli --soft --reason "Reboot by resetFactory CMD" --owner "VAD"&)") } } } },
        { QStringLiteral("4"),
            QVariantMap { { QStringLiteral("command_c"), QStringLiteral("fbgrabjpg -c y -q 100") },
                { QStringLiteral("command_b"), QStringLiteral("qel screenbuffer get") },
                { QStringLiteral("dst"), QStringLiteral("/tmp/edm_tmp/") } } },
        { QStringLiteral("5"), command(QStringLiteral("tcpdump -s 0 -w - not port 22")) },
        { QStringLiteral("7"),
            QVariantMap { { QStringLiteral("command"), QStringLiteral("tar -zcPf") },
                { QStringLiteral("src"), QStringLiteral("/var/volatile/log") },
                { QStringLiteral("dst"), QStringLiteral("/tmp/edm_tmp/") } } },
        { QStringLiteral("12"),
            QVariantMap {
                { QStringLiteral("0"), command(QStringLiteral(R"(date "+%Y-%m-%d %H:%M:%S")")) },
                { QStringLiteral("1"), command(QStringLiteral("top -n 1 | grep Mem: -A 2")) },
                { QStringLiteral("2"), command(QStringLiteral("free")) },
                { QStringLiteral("3"), command(QStringLiteral("df")) } } },
    };
}

void EdmActionHelper::load(const QString& path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        orvWarning(QStringLiteral("DoEdmAction::loadJsonFile2Map file not found or cannot open "
                                  "in: %1. use default cmd instead.")
                       .arg(path));
        setTable(defaultTable());
        return;
    }
    // Reads at most one byte more than the bound, so a file of exactly kMaxFileBytes still passes
    // and a longer one is recognised without being read whole.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    file.close();
    orvDebug(QStringLiteral("file load success :") + path);
    QJsonParseError error {};
    // An oversized file gets an empty document, which is not an object, so it takes the same path
    // as a broken file.
    const QJsonDocument document
        = bytes.size() > kMaxFileBytes ? QJsonDocument() : QJsonDocument::fromJson(bytes, &error);
    if (!document.isObject()) {
        // The file replaces the defaults as a whole, so a broken file leaves no command at all;
        // that must not pass unnoticed.
        const QString why = bytes.size() > kMaxFileBytes
            ? QStringLiteral("larger than %1 bytes").arg(kMaxFileBytes)
            : error.error != QJsonParseError::NoError ? error.errorString()
                                                      : QStringLiteral("not a JSON object");
        orvWarning(QStringLiteral("command file %1 is unusable (%2): every action runs without "
                                  "commands")
                       .arg(path, why));
    }
    // For a document that is not an object, object() is empty, so the table becomes empty instead
    // of keeping the defaults or the previous table.
    setTable(document.object().toVariantMap());
}

void EdmActionHelper::setTable(QVariantMap table)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // The old table is swapped into the by-value argument. It is destroyed only after this
    // function returns, outside the lock.
    _cmdTable.swap(table);
}

QVariantMap EdmActionHelper::entry(EdmActionType type) const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    // Looks up the type's number as text; for example, REBOOT gives the key "2". A missing key, or
    // a value that is not a map, yields an empty map.
    return _cmdTable.value(QString::number(int(type))).toMap();
}

QVariantMap EdmActionHelper::table() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return _cmdTable;
}

void EdmActionHelper::onLoadfileReq(const QStringList& fileTypeList)
{
    // Requests that name only other file types are ignored; the path is the same one the
    // constructor loads.
    if (fileTypeList.contains(QString::fromLatin1(kFileType)))
        load(orv::devicePath(QString::fromLatin1(kCommandFile)));
}
