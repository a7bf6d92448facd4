#pragma once

#include "platform/messaging/msgobj.h"

#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <string>

// Base of the handler modules. A handler module announces itself to MsgHanderMgr when it is
// constructed and withdraws when destroyed; the manager asks canHandle() and, when accepted,
// calls invokeMethod() on the bus reader's thread.
class MessageHandler : public QObject
{
    Q_OBJECT
public:
    explicit MessageHandler(const std::string& module, QObject* parent = nullptr);
    ~MessageHandler() override;

    const std::string& moduleName() const { return m_module; }

    virtual bool canHandle(const MsgObj& msg);
    virtual void invokeMethod(MsgObj&& msg);

signals:
    void sendDbus(QString module, QString func, QList<QVariant> args, bool sync,
        std::shared_ptr<QDBusMessage> reply);

private:
    std::string m_module;
};
