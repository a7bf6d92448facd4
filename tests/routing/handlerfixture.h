#pragma once

// What the handler tests share: the handlers reach a settings-service stand-in on a private bus
// through a module's remoteCall, exactly as in the agent, and messages run on a reader thread.

#include "platform/bus/orvmodule.h"
#include "platform/config/autoinitconfig.h"
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "privatebus.h"
#include "proto/protofactory.h"
#include "routing/dbushandler.h"
#include "routing/wsreqhandler.h"
#include "testutil.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <thread>

namespace handlertest {

using testutil::json;
using testutil::show;

// The agent's key tables register "EdmEnable"; this test stands in for them.
inline const AutoInitConfig keys({ { "EdmEnable", {} } });

// A server request as the connection posts it: the payload travels as text.
inline MsgObj request(const std::string& name, const char* payload)
{
    const std::string bytes = ProtoFactory::SerializeDataToString(name, json(payload));
    return MsgObj(0, name, { QString::fromStdString(bytes) }, -1);
}

struct Answer
{
    QString header;
    QString name;
    QJsonObject payload;
    std::string bytes;
};

inline Answer answerAt(const QSignalSpy& spy, int index)
{
    const QList<QVariant> args = spy.at(index);
    Answer answer { args.at(0).toString(), args.at(1).toString(), {},
        args.at(2).toString().toStdString() };
    answer.payload = ProtoFactory::parseDataToObj(answer.name.toStdString(), answer.bytes);
    return answer;
}

using testutil::StderrCapture;

// The handlers reach the settings service through sendDbus, taken directly by a module's
// remoteCall, exactly as the agent's module does.
class Handlers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        for (MessageHandler* handler :
            { static_cast<MessageHandler*>(ws), static_cast<MessageHandler*>(dbus) }) {
            QObject::connect(
                handler, &MessageHandler::sendDbus, &module,
                [this](QString m, QString f, QList<QVariant> a, bool sync,
                    std::shared_ptr<QDBusMessage> r) { *r = module.remoteCall(m, f, a, !sync); },
                Qt::DirectConnection);
        }
    }

    // As a bus reader does: on a thread of its own, which the blocking D-Bus call then holds.
    static void dispatch(MessageHandler* handler, MsgObj msg)
    {
        std::thread reader([&] { handler->invokeMethod(std::move(msg)); });
        reader.join();
    }

    static void setEdmEnable(const QString& value)
    {
        factory::getInstance<ConfigMgr>()->update({ Setting("EdmEnable", Value(value)) });
    }

    PrivateBus bus;
    OrvModule module { "RoutingTest" };
    WSReqHandler* ws = factory::getInstance<WSReqHandler>();
    DbusHandler* dbus = factory::getInstance<DbusHandler>();
};

} // namespace handlertest
