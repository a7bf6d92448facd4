#pragma once

#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class SimState;

// "SettingsManager": settings by name from the state file's "settings" section.
class SettingsService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantaro.Orvane.OrvInterface")
public:
    explicit SettingsService(SimState* state);

public slots:
    // Values of the names the state holds; names it does not hold are left out.
    QVariantMap getSettingsValues(const QStringList& names);
    // Stores the values, saves the state file and announces the names whose value changed.
    void setSettingsBatch(const QVariantMap& values);

signals:
    void settingsChanged(const QVariantMap& changed);

private:
    // Applies the configured delay or failure; true when the reply is sent later or never.
    bool deferred(const QString& method, const QVariantMap& reply);

    SimState* m_state;
};
