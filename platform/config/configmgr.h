#pragma once

#include "platform/bus/setting.h"

#include <QDBusMessage>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;
class QTimer;

// The configuration store: the current value of every registered key, as the settings service
// ("SettingsManager") holds it.
//
// Lives on the main thread, where init() and update() run; get() is called from every thread
// and takes a shared lock, so a read never sees a value half-written by an update.
//
// A key the settings service did not return is absent (its Config value is a null QString) and
// reads as the default given at the read. A key returned with empty text is present: it reads as
// false, 0 or empty text.
//
// The phone's modules start in any order, and the settings service may come late, answer slowly
// or be restarted. So the store reads every key again whenever the service appears on the bus
// (again), and after a read that failed, later and later; each such read announces the keys
// whose value changed, as update() does, so that what depends on them (the connection) follows.
class ConfigMgr : public QObject
{
    Q_OBJECT
public:
    struct Config
    {
        QString value;
        std::function<void(std::string)> callback;
    };

    ConfigMgr();

    // Adds keys to the table; an already registered key keeps its entry.
    void registerConfig(std::initializer_list<std::pair<const std::string, Config>> configs);
    bool isRegistered(const std::string& key) const;
    QStringList keys() const;

    template <typename T> T get(const std::string& key, const T& defaultValue) const;

    // Fetches every registered key with one read of the settings service through sendDbus,
    // without announcing them, and from then on follows the service (see above).
    bool init(const QStringList& files);
    // Reads every registered key again without waiting for the answer, which announces the keys
    // whose value changed; a failed read is tried again later. Nothing once the process stops.
    void reload();
    // Asks for the named configuration files to be reloaded (loadFileRequest).
    void load(const QStringList& files);
    // Takes the settings delivered through the "DEFAULTHOOK" hook.
    void update(const QList<Setting>& settings);
    // Writes settings through the settings service; new values return through update().
    void setSettingsBatch(const QMap<QString, QVariant>& values);

signals:
    void settingValueChanged(const QMap<QString, QString>& changed);
    void sendDbus(QString module, QString func, QList<QVariant> args, bool sync,
        std::shared_ptr<QDBusMessage> reply);
    void loadFileRequest(const QStringList& files);

private:
    using Callbacks = std::vector<std::pair<std::function<void(std::string)>, std::string>>;

    bool lookup(const std::string& key, QString* value) const;
    // Takes every registered key's value from a reply; the keys that changed, with their new
    // text (null for a key that is now absent), and the callbacks they call for.
    QMap<QString, QString> store(const QVariantMap& values, Callbacks* callbacks);
    void announce(const QMap<QString, QString>& changed, const Callbacks& callbacks);
    void afterChange(const QMap<QString, QString>& changed);
    void followService();
    void onReloadFinished(QDBusPendingCallWatcher* call);
    void readFailed(const QString& reason);

    mutable std::shared_mutex m_lock;
    std::unordered_map<std::string, Config> m_table;
    std::vector<std::string> m_order;

    // Main thread only. Children of the application object, so that they are gone with it,
    // before exit cleanup takes down the D-Bus connection they use.
    QPointer<QDBusServiceWatcher> m_service;
    QPointer<QTimer> m_retry;
    QPointer<QDBusPendingCallWatcher> m_reading;
    bool m_readAgain = false;
    bool m_failing = false;
    int m_retryDelayMs = 0;
};

namespace configmgr_detail {

template <typename T> T convert(const QString& stored, const T& defaultValue)
{
    QVariant value(stored);
    const int target = qMetaTypeId<T>();
    if (!value.canConvert(target))
        return defaultValue;
    if (value.userType() == target)
        return value.value<T>();
    if (!value.convert(target))
        return T();
    return value.value<T>();
}

} // namespace configmgr_detail

template <typename T> T ConfigMgr::get(const std::string& key, const T& defaultValue) const
{
    QString stored;
    if (!lookup(key, &stored))
        return defaultValue;
    return configmgr_detail::convert<T>(stored, defaultValue);
}
