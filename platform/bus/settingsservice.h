#pragma once

#include "platform/bus/peercall.h"

#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The settings service ("SettingsManager"): its bus name, its methods with their arguments and
// replies, and the signal with which it announces changes.
//
//   getSettingsValues(as names) -> a{sv}   the values it holds of those names
//   setSettingsBatch(a{sv} values)          takes the values; its verdict comes back as a change
//   settingsChanged(a{sv})                  signal: values that changed
//
// Any thread (the relay's).
class SettingsService
{
public:
    static const char kModule[];
    static const char kChangedSignal[];
    static QString serviceName();

    struct Values
    {
        bool ok = false;
        QVariantMap values; // what the service holds of the names asked for
        QString error; // when not ok: the call failed, or its answer is no name-to-value map
    };

    explicit SettingsService(PeerCall::Relay relay);

    Values get(const QStringList& names) const;
    // Whether the service took the values (the outcome's error when not).
    PeerCall::Outcome set(const QVariantMap& values) const;

    // get() as a message of its own, for a read that does not wait (the settings store's), and
    // the values of its answer.
    static QDBusMessage getCall(const QStringList& names);
    static Values valuesOf(const QDBusMessage& reply);

private:
    PeerCall m_call;
};
