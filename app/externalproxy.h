#pragma once

#include "actions/edmactiontype.h"
#include "platform/bus/networkrequest.h"
#include "platform/bus/orvmodule.h"
#include "platform/bus/setting.h"

#include <QDBusMessage>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class QDBusServiceWatcher;

// The agent's framework module: creates and wires every singleton in init(), opens the server
// connection in run(), serves the D-Bus interface through its adaptor, and in stop() ends the
// connection, the diagnostic children and the worker threads before main() returns.
//
// Main thread, except OnSendDbus, which runs on the thread that emits sendDbus (the handlers'
// bus readers) and blocks it for the remote call.
class ExternalProxy : public OrvModule
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantaro.Orvane.OrvInterface")
public:
    static ExternalProxy* instance();
    ~ExternalProxy() override;

    bool check() override;
    bool init() override;
    bool run() override;
    bool stop() override;
    void initInternalHookMap() override;

public slots:
    void defaultHook(ListSetting settings);
    void OnSubscribe(QString event, const char* slot, QObject* receiver);
    void OnUnSubscribe(QString event, const char* slot, QObject* receiver);
    void OnAutopFinished();
    void OnSendDbus(QString module, QString func, QList<QVariant> args, bool sync,
        std::shared_ptr<QDBusMessage> reply);
    void OnHttpRequest(NetWorkRequest request);
    // Runs an action here, for the test command: the outcome is logged, nothing is sent.
    void OnEdmActionRequest(const EdmActionType& type, const QJsonObject& request);
    // "orvsipua" has taken its name on the bus.
    void OnSipUserAgentRegistered();
    void reloadCmdFile(QStringList type);
    QString command_test(QString method, QStringList args);
    void loadPlugins(QStringList plugins, bool force);
    void loadPlugins(QStringList plugins);
    void unloadPlugins(QStringList plugins);

private:
    ExternalProxy();
    void openConnection();

    static ExternalProxy* _instance;
    QDBusServiceWatcher* m_sipAgentWatch = nullptr;
};
