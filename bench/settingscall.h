#pragma once

#include <QDBusMessage>
#include <QStringList>

// The call both D-Bus baselines make: the settings service stand-in (phone-sim's
// "SettingsManager") asked for the two names the round trip's request carries.
inline QDBusMessage settingsCall()
{
    QDBusMessage call
        = QDBusMessage::createMethodCall(QStringLiteral("com.vantaro.Orvane.SettingsManager"),
            QStringLiteral("/com/vantaro/Orvane/SettingsManager"),
            QStringLiteral("com.vantaro.Orvane.OrvInterface"), QStringLiteral("getSettingsValues"));
    call.setArguments({ QStringList { "SIPGroup1DeviceUri", "SIPServer1Address" } });
    return call;
}
