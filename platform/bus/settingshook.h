#pragma once

#include <QDBusMessage>
#include <QObject>

// Turns the settings service's `settingsChanged(a{sv})` signal into the "DEFAULTHOOK" hook of
// every module. Only signals sent by the owner of com.vantaro.Orvane.SettingsManager count.
//
// Main thread.
class SettingsHook : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts listening on the module bus; false when the bus cannot be reached.
    bool listen();

private slots:
    void onSettingsChanged(const QDBusMessage& message);
};
