#pragma once

#include "platform/bus/orvevent.h"
#include "platform/bus/setting.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

// Base class of a framework module. OrvApplication drives its lifecycle (check, init, the hook
// map, D-Bus export with the adaptor set in init, run; stop on SIGTERM/SIGINT).
//
// Main thread, except remoteCall(), which may be called from any thread and blocks that thread.
class OrvModule : public QObject
{
    Q_OBJECT
public:
    explicit OrvModule(const QString& name, QObject* parent = nullptr);
    ~OrvModule() override;

    QString moduleName() const { return m_name; }
    QDBusAbstractAdaptor* adaptor() const { return m_adaptor; }

    virtual bool check();
    virtual bool deploy();
    virtual bool init();
    virtual bool run();
    virtual void presentation_loaded();
    virtual void presentation_stop();
    virtual bool stop();
    virtual QMap<QString, QString> getInternalHookMap();
    virtual void initInternalHookMap();
    virtual void preSaveForSaveRestore();
    virtual void OnSettingsValueChanged(OrvEvent event);
    virtual void postRestoreForSaveRestore();
    virtual void restoreDataToDefault();
    virtual void restoreDataToFactory();

    // Calls `slot` (a signature with Qt's code prefix, "1OnX(const OrvEvent&)") of `receiver`
    // with an OrvEvent for every platform event named `event`, in the receiver's thread.
    void subscribeEvent(const QString& event, QObject* receiver, const char* slot) const;
    void unsubscribeEvent(const QString& event, QObject* receiver, const char* slot) const;

    // Calls `method` of the module's D-Bus service and returns the reply, an error message when
    // the service is missing or does not answer within 5 s, or an empty message with noWait.
    QDBusMessage remoteCall(
        const QString& module, const QString& method, const QList<QVariant>& args, bool noWait);

    // Delivers a hook by invoking the slot that the hook map names for it.
    bool deliverHook(const QString& hook, const ListSetting& settings);

    // Every module constructed and not yet destroyed, in creation order.
    static QList<OrvModule*> modules();

protected:
    QDBusAbstractAdaptor* m_adaptor = nullptr;
    QMap<QString, QString> m_internalHookMap;

private:
    QString m_name;
};
