#include "platform/config/configmgr.h"

#include "platform/bus/orvdbus.h"
#include "platform/core/orvlogger.h"

#include <QDBusReply>

#include <mutex>

namespace {

const char kSettingsModule[] = "SettingsManager";
const char kDeviceLogLevel[] = "DeviceLogLevel";

// Text form of a value from the settings service; nested D-Bus structures have none.
bool settingText(const QVariant& value, QString* text)
{
    if (value.userType() == qMetaTypeId<QDBusArgument>() || !value.canConvert<QString>())
        return false;
    *text = value.toString();
    if (text->isNull())
        *text = QStringLiteral("");
    return true;
}

} // namespace

ConfigMgr::ConfigMgr()
{
    qRegisterMetaType<QMap<QString, QString>>("QMapQStringQString");
    qRegisterMetaType<std::shared_ptr<QDBusMessage>>("std::shared_ptr<QDBusMessage>");
}

void ConfigMgr::registerConfig(std::initializer_list<std::pair<const std::string, Config>> configs)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    for (const auto& entry : configs) {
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
    if (it == m_table.end() || it->second.value.isNull())
        return false;
    *value = it->second.value;
    return true;
}

bool ConfigMgr::init(const QStringList&)
{
    const QStringList names = keys();
    auto reply = std::make_shared<QDBusMessage>();
    emit sendDbus(kSettingsModule, "getSettingsValues", { names }, true, reply);

    const QDBusReply<QVariantMap> values(*reply);
    if (!values.isValid()) {
        orvError(QStringLiteral("settings service unavailable (%1); every setting reads as unset")
                     .arg(values.error().message()));
        return true;
    }
    const QVariantMap map = values.value();
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        for (auto& entry : m_table) {
            const auto it = map.constFind(QString::fromStdString(entry.first));
            QString text;
            if (it == map.constEnd()) {
                entry.second.value = QString();
            } else if (settingText(it.value(), &text)) {
                entry.second.value = text;
            } else {
                orvWarning(
                    QStringLiteral("setting %1 has no text form; it reads as unset").arg(it.key()));
                entry.second.value = QString();
            }
        }
    }
    QString level;
    OrvLogger::logger()->applyDeviceLogLevel(lookup(kDeviceLogLevel, &level) ? level : QString());
    return true;
}

void ConfigMgr::load(const QStringList& files)
{
    emit loadFileRequest(files);
}

void ConfigMgr::update(const QList<Setting>& settings)
{
    QMap<QString, QString> changed;
    std::vector<std::pair<std::function<void(std::string)>, std::string>> callbacks;
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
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
            if (!it->second.value.isNull() && it->second.value == text)
                continue;
            it->second.value = text;
            changed.insert(setting.name(), text);
            if (it->second.callback)
                callbacks.emplace_back(it->second.callback, key);
        }
    }
    if (changed.isEmpty())
        return;
    afterChange(changed);
    for (const auto& callback : callbacks)
        callback.first(callback.second);
    emit settingValueChanged(changed);
}

void ConfigMgr::afterChange(const QMap<QString, QString>& changed)
{
    orvDebug(QStringLiteral("settings changed: %1").arg(changed.keys().join(QLatin1Char(','))));
    const auto level = changed.constFind(kDeviceLogLevel);
    if (level != changed.constEnd())
        OrvLogger::logger()->applyDeviceLogLevel(level.value());
}

void ConfigMgr::setSettingsBatch(const QMap<QString, QVariant>& values)
{
    auto reply = std::make_shared<QDBusMessage>();
    emit sendDbus(kSettingsModule, "setSettingsBatch", { values }, true, reply);
    if (reply->type() != QDBusMessage::ReplyMessage)
        orvError(
            QStringLiteral("setSettingsBatch of %1 failed: %2")
                .arg(QStringList(values.keys()).join(QLatin1Char(',')), reply->errorMessage()));
}
