/*
 * Subscribes on the module bus to the settings service's change signal and fans each signal out.
 * The a{sv} argument becomes a ListSetting, which every registered module is offered as
 * "DEFAULTHOOK", in registry order. When listen returns false, nothing is subscribed.
 */
#include "platform/bus/settingshook.h"

#include "platform/bus/settingsservice.h"

#include "platform/bus/orvdbus.h"
#include "platform/bus/orvmodule.h"
#include "platform/bus/setting.h"
#include "platform/core/orvlogger.h"

bool SettingsHook::listen()
{
    QDBusConnection bus = orv::bus();
    if (!bus.isConnected())
        return false;
    // ListSetting is registered by name before any signal can arrive, because deliverHook passes
    // it through invokeMethod.
    qRegisterMetaType<ListSetting>("ListSetting");
    // Giving the service name filters the signal by sender. The empty path matches the signal from
    // any object path of that sender.
    const bool connected = bus.connect(SettingsService::serviceName(), QString(),
        orv::kModuleInterface, QString::fromLatin1(SettingsService::kChangedSignal), this,
        SLOT(onSettingsChanged(QDBusMessage)));
    if (!connected)
        orvError(
            QStringLiteral("cannot listen to settings changes: %1").arg(bus.lastError().message()));
    return connected;
}

void SettingsHook::onSettingsChanged(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    QVariantMap changed;
    // A signal with another argument count or type is dropped with a warning, and no module sees
    // it.
    if (args.size() != 1 || !orv::toVariantMap(args.at(0), &changed)) {
        orvWarning(
            QStringLiteral("settingsChanged with signature \"%1\" ignored; expected \"a{sv}\"")
                .arg(message.signature()));
        return;
    }
    ListSetting settings;
    settings.reserve(changed.size());
    // Each entry of the map becomes one Setting, in the map's key order.
    for (auto it = changed.constBegin(); it != changed.constEnd(); ++it)
        settings.append(Setting(it.key(), Value(it.value())));
    for (OrvModule* module : OrvModule::modules())
        module->deliverHook(QStringLiteral("DEFAULTHOOK"), settings);
}
