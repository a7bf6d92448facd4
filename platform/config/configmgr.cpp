/*
 * Holds the registered setting keys with their text values and keeps them in step with the
 * settings service. init reads every key once and blocks while it does. Later reads run
 * asynchronously, when the service gains an owner or after a failed read with backoff. update
 * applies the changes delivered as hooks. Both paths write under the shared mutex and collect the
 * keys that changed. Then, outside the lock, they apply the device log level, call the per-key
 * callbacks and emit settingValueChanged. A null value reads as unset.
 */
#include "platform/config/configmgr.h"

#include "platform/bus/orvdbus.h"
#include "platform/bus/settingsservice.h"
#include "platform/core/logexcerpt.h"
#include "platform/core/orvlogger.h"
#include "platform/core/shutdown.h"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QTimer>

#include <algorithm>
#include <mutex>

namespace {

// This key's value sets the logger's level at init and on every change.
const char kDeviceLogLevel[] = "DeviceLogLevel";
// Nobody waits for a read made again, so a slow service gets the bus's usual time for an answer
// rather than the time of a call that holds up a thread.
constexpr int kReloadTimeoutMs = 25000;
// A failed read is tried again after this pause, doubled after each failure up to the maximum.
constexpr int kFirstRetryMs = 1000;
// Successive pauses are 1000, 2000, 4000, 8000 and 16000 ms, then 30000 ms for every later
// failure.
constexpr int kMaxRetryMs = 30000;

// Text form of a value from the settings service; nested D-Bus structures have none.
bool settingText(const QVariant& value, QString* text)
{
    // A QDBusArgument holds a nested structure, and some other types have no conversion to QString
    // at all.
    if (value.userType() == qMetaTypeId<QDBusArgument>() || !value.canConvert<QString>())
        return false;
    *text = value.toString();
    // A null result is made empty, so the value counts as set: lookup treats only null as unset.
    if (text->isNull())
        *text = QStringLiteral("");
    return true;
}

} // namespace

ConfigMgr::ConfigMgr()
{
    // These types travel in settingValueChanged and sendDbus, and the names let queued connections
    // carry them.
    qRegisterMetaType<QMap<QString, QString>>("QMapQStringQString");
    qRegisterMetaType<std::shared_ptr<QDBusMessage>>("std::shared_ptr<QDBusMessage>");
}

void ConfigMgr::registerConfig(std::initializer_list<std::pair<const std::string, Config>> configs)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    for (const auto& entry : configs) {
        // emplace never overwrites. A duplicate key keeps its first Config, and m_order records
        // each key once, in order of first registration, which keys() reports.
        if (m_table.emplace(entry.first, entry.second).second)
            m_order.push_back(entry.first);
    }
}

bool ConfigMgr::isRegistered(const std::string& key) const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_table.count(key) != 0;
}

QStringList ConfigMgr::keys() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    QStringList names;
    names.reserve(int(m_order.size()));
    for (const std::string& key : m_order)
        names << QString::fromStdString(key);
    return names;
}

bool ConfigMgr::lookup(const std::string& key, QString* value) const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    const auto it = m_table.find(key);
    // Null means never read, absent from the service's answer, or without a text form. An empty
    // string is a real value.
    if (it == m_table.end() || it->second.value.isNull())
        return false;
    *value = it->second.value;
    return true;
}

bool ConfigMgr::init(const QStringList&)
{
    // Followed before the first read, so that a service appearing during it is not missed.
    followService();
    // This blocking read goes through this object's sendDbus relay and asks for every key, in
    // registration order.
    const SettingsService::Values values = SettingsService(PeerCall::relayOf(this)).get(keys());
    if (!values.ok) {
        // A failed read still lets init succeed: settings read as unset, and readFailed arms the
        // retry when followService could create the timer.
        readFailed(values.error);
        return true;
    }
    // At init no callbacks run and no change signal is emitted. Only the log level is applied,
    // with an empty string when the key is unset.
    Callbacks unused;
    store(values.values, &unused);
    QString level;
    OrvLogger::logger()->applyDeviceLogLevel(lookup(kDeviceLogLevel, &level) ? level : QString());
    return true;
}

QMap<QString, QString> ConfigMgr::store(const QVariantMap& values, Callbacks* callbacks)
{
    QMap<QString, QString> changed;
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // The loop walks the whole table, not the answer. A registered key missing from the answer
    // becomes null (unset), and names the service sends that are not registered are ignored.
    for (auto& entry : m_table) {
        const QString key = QString::fromStdString(entry.first);
        const auto it = values.constFind(key);
        QString text;
        if (it != values.constEnd() && !settingText(it.value(), &text)) {
            orvWarning(QStringLiteral("setting %1 has no text form; it reads as unset").arg(key));
            text = QString();
        }
        // Equal text alone would treat null and empty as the same. Comparing nullness as well
        // makes a move from unset to "" count as a change: stored null and text "" differ in
        // isNull.
        QString& stored = entry.second.value;
        // Null (absent) and empty (present, empty) compare equal as QStrings.
        if (stored.isNull() == text.isNull() && stored == text)
            continue;
        stored = text;
        changed.insert(key, text);
        // Callbacks are only collected here because the lock is held; announce runs them after it
        // is released.
        if (entry.second.callback)
            callbacks->emplace_back(entry.second.callback, entry.first);
    }
    return changed;
}

void ConfigMgr::followService()
{
    QCoreApplication* app = QCoreApplication::instance();
    QDBusConnection bus = orv::bus();
    // The watcher and timer are made once, parented to the application. Without an application or
    // a connected bus neither exists, so a failed read is never retried.
    if (m_service || !app || !bus.isConnected())
        return;
    m_service = new QDBusServiceWatcher(
        SettingsService::serviceName(), bus, QDBusServiceWatcher::WatchForOwnerChange, app);
    connect(m_service, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString&, const QString&, const QString& owner) {
            // An empty new owner means the service left, so there is nothing to read. Any new
            // owner triggers a full read.
            if (owner.isEmpty())
                return;
            orvInfo(QStringLiteral("settings service on the bus; reading the settings again"));
            reload();
        });
    m_retry = new QTimer(app);
    m_retry->setSingleShot(true);
    connect(m_retry, &QTimer::timeout, this, &ConfigMgr::reload);
}

void ConfigMgr::reload()
{
    if (Shutdown::requested())
        return;
    // Only one read is in flight at a time. A request made meanwhile sets m_readAgain, and
    // onReloadFinished starts it, so the current owner's values are read last.
    if (m_reading) {
        // The answer on its way may come from an owner that has just gone.
        m_readAgain = true;
        return;
    }
    QDBusConnection bus = orv::bus();
    if (!bus.isConnected())
        return;
    // A pending retry is stopped because this read replaces it; a failure arms it again.
    if (m_retry)
        m_retry->stop();
    const QDBusMessage call = SettingsService::getCall(keys());
    m_reading = new QDBusPendingCallWatcher(
        bus.asyncCall(call, kReloadTimeoutMs), QCoreApplication::instance());
    connect(m_reading, &QDBusPendingCallWatcher::finished, this, &ConfigMgr::onReloadFinished);
}

void ConfigMgr::onReloadFinished(QDBusPendingCallWatcher* call)
{
    // The watcher is still emitting finished, so it is deleted later. m_reading is cleared first
    // so that the reload below can start.
    call->deleteLater();
    m_reading.clear();
    const SettingsService::Values values = SettingsService::valuesOf(call->reply());
    if (!values.ok) {
        readFailed(values.error);
    } else {
        if (m_failing)
            orvInfo(QStringLiteral("settings service answers; settings read"));
        // Success resets the backoff, so the next failure waits 1000 ms again and is logged again
        // as an error.
        m_failing = false;
        m_retryDelayMs = 0;
        Callbacks callbacks;
        const QMap<QString, QString> changed = store(values.values, &callbacks);
        announce(changed, callbacks);
    }
    // A reload requested during this read runs now, whether the read succeeded or not.
    if (m_readAgain) {
        m_readAgain = false;
        reload();
    }
}

// Logged once until a read succeeds: the service may stay away for long.
void ConfigMgr::readFailed(const QString& reason)
{
    if (!m_failing) {
        orvError(QStringLiteral("settings service unavailable (%1); every setting reads as unset "
                                "until it answers")
                     .arg(reason));
    } else {
        orvDebug(QStringLiteral("settings service still unavailable (%1)").arg(reason));
    }
    m_failing = true;
    // From 0 the delay becomes 1000. From 16000 it becomes min(32000, 30000) = 30000.
    m_retryDelayMs
        = m_retryDelayMs == 0 ? kFirstRetryMs : std::min(2 * m_retryDelayMs, kMaxRetryMs);
    // The retry is armed only when followService made the timer, and never during shutdown.
    if (m_retry && !Shutdown::requested())
        m_retry->start(m_retryDelayMs);
}

void ConfigMgr::load(const QStringList& files)
{
    // No file is read here; the request only goes out to the receivers of loadFileRequest.
    emit loadFileRequest(files);
}

void ConfigMgr::update(const QList<Setting>& settings)
{
    QMap<QString, QString> changed;
    Callbacks callbacks;
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        // Unregistered names are skipped. Unlike in store, a value without a text form leaves the
        // previous value in place.
        for (const Setting& setting : settings) {
            const std::string key = setting.name().toStdString();
            const auto it = m_table.find(key);
            if (it == m_table.end())
                continue;
            QString text;
            if (!settingText(setting.value().toVariant(), &text)) {
                orvWarning(
                    QStringLiteral("setting %1 has no text form; ignored").arg(setting.name()));
                continue;
            }
            // A non-null value with the same text is no change. A null value always changes, even
            // to "", which matches store's rule.
            if (!it->second.value.isNull() && it->second.value == text)
                continue;
            it->second.value = text;
            changed.insert(setting.name(), text);
            if (it->second.callback)
                callbacks.emplace_back(it->second.callback, key);
        }
    }
    // This runs outside the lock, so callbacks and slots can call lookup, which takes the shared
    // lock, without blocking on the exclusive one.
    announce(changed, callbacks);
}

void ConfigMgr::announce(const QMap<QString, QString>& changed, const Callbacks& callbacks)
{
    // Nothing runs and nothing is emitted when no value changed.
    if (changed.isEmpty())
        return;
    // The order is fixed: the log level first, then each key's callback with its key, then one
    // signal with every changed key.
    afterChange(changed);
    for (const auto& callback : callbacks)
        callback.first(callback.second);
    emit settingValueChanged(changed);
}

void ConfigMgr::afterChange(const QMap<QString, QString>& changed)
{
    orvDebug(QStringLiteral("settings changed: %1").arg(changed.keys().join(QLatin1Char(','))));
    const auto level = changed.constFind(kDeviceLogLevel);
    // The level is applied whenever the key changed. A change to unset passes a null string.
    if (level != changed.constEnd())
        OrvLogger::logger()->applyDeviceLogLevel(level.value());
}

void ConfigMgr::setSettingsBatch(const QMap<QString, QVariant>& values)
{
    // This call blocks through the relay and only logs a failure. Stored values are not touched
    // here; they change only when the service announces them.
    const PeerCall::Outcome outcome = SettingsService(PeerCall::relayOf(this)).set(values);
    if (!outcome.ok)
        orvError(QStringLiteral("setSettingsBatch of %1 failed: %2")
                     .arg(orv::excerpt(QStringList(values.keys()).join(QLatin1Char(','))),
                         orv::excerpt(outcome.error)));
}
