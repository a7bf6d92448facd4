#pragma once

// What the handler tests share: the handlers reach the phone-module stand-ins on a private bus
// through a module's remoteCall, exactly as in the agent, and messages run on a reader thread.
// The report and status tests add the settings loaded from the stand-ins by the store, the reboot
// log under a sysroot of the test's own, and the triggers that the handlers post taken from the
// real message bus.

#include "platform/bus/orvmodule.h"
#include "platform/config/autoinitconfig.h"
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/messaging/msgbusmgr.h"
#include "platform/messaging/msgfactory.h"
#include "privatebus.h"
#include "proto/protofactory.h"
#include "routing/dbushandler.h"
#include "routing/wsreqhandler.h"
#include "testutil.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace handlertest {

using testutil::json;
using testutil::show;

// The agent's key tables register these; the tests stand in for them. The per-account SIP keys
// come with the account tracker.
inline const AutoInitConfig keys({ { "EdmEnable", {} }, { "CurrentEnetcfgMacaddr", {} },
    { "CurrentPhoneModel", {} }, { "CurrentSoftwareVersion", {} }, { "CurrentSoftwareBuild", {} },
    { "CurrentFabSerialNumber", {} }, { "CurrentEnetcfgDhcpMode", {} },
    { "CurrentEnetcfgIpstack", {} }, { "CurrentEnetcfgIpaddr", {} }, { "CurrentEnetcfgSubnet", {} },
    { "CurrentEnetcfgRouter", {} }, { "CurrentEnetcfgDns1", {} }, { "CurrentEnetcfgDns2", {} },
    { "CurrentSecucfgVpnIpaddr", {} }, { "CurrentEnetcfgIpv6Mode", {} },
    { "CurrentEnetcfgIpaddr6", {} }, { "CurrentEnetcfgSubnet6", {} },
    { "CurrentEnetcfgRouter6", {} }, { "CurrentEnetcfgDns1v6", {} },
    { "CurrentEnetcfgDns2v6", {} } });

// A server request as the connection posts it: the payload travels as text.
inline MsgObj request(const std::string& name, const char* payload)
{
    const std::string bytes = ProtoFactory::SerializeDataToString(name, json(payload));
    return MsgObj(0, name, { QString::fromStdString(bytes) }, -1);
}

// One message the handlers sent, decoded the way the server decodes it.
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

// A report identifier: unsigned 32-bit decimal text, as the server reads it back.
inline bool isReportId(const QJsonValue& value)
{
    static const QRegularExpression digits(QStringLiteral("^(0|[1-9][0-9]{0,9})$"));
    bool ok = false;
    value.toString().toULong(&ok);
    return value.isString() && digits.match(value.toString()).hasMatch() && ok
        && value.toString().toULongLong() <= 0xffffffffULL;
}

using testutil::StderrCapture;

// The handlers reach the stand-ins through sendDbus, taken directly by a module's remoteCall,
// exactly as the agent's module does.
class Handlers : public ::testing::Test
{
protected:
    // The module's remote call as the target of a sendDbus signal.
    auto remoteCall()
    {
        return [this](QString m, QString f, QList<QVariant> a, bool sync,
                   std::shared_ptr<QDBusMessage> r) { *r = module.remoteCall(m, f, a, !sync); };
    }

    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        for (MessageHandler* handler :
            { static_cast<MessageHandler*>(ws), static_cast<MessageHandler*>(dbus) })
            QObject::connect(
                handler, &MessageHandler::sendDbus, &module, remoteCall(), Qt::DirectConnection);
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

// The report and status tests: the settings store loads from the stand-ins, the reboot log lies
// under the test's own sysroot, and the triggers the handlers post go onto the real message bus.
class Reports : public Handlers
{
protected:
    void SetUp() override
    {
        Handlers::SetUp();
        ASSERT_TRUE(root.isValid());
        OrvLogger::logger()->setLevel(OrvLogger::Debug);
        qputenv("ORV_SYSROOT", root.path().toUtf8());
        factory::getInstance<MsgBusMgr>()->init();
        QObject::connect(factory::getInstance<ConfigMgr>(), &ConfigMgr::sendDbus, &module,
            remoteCall(), Qt::DirectConnection);
    }

    // Starts the stand-ins and loads the settings from them, as the module's init does.
    void startSim(QVariantMap settings, const testutil::SipAccounts& accounts,
        const QStringList& extraArgs = {})
    {
        settings.insert("EdmEnable", "1");
        sim = std::make_unique<testutil::PhoneSim>(settings, accounts, extraArgs);
        ASSERT_TRUE(sim->isReady());
        factory::getInstance<ConfigMgr>()->init(QStringList());
    }

    bool writeRebootLog(const QByteArray& text)
    {
        return testutil::writeFile(root.filePath("log/Reset.log"), text);
    }

    // The trigger and every trigger it posts again, as worker_0 takes them off the bus "inner".
    // Returns how many triggers ran.
    int runTrigger(MsgObj msg)
    {
        int runs = 0;
        MsgObj next = std::move(msg);
        do {
            EXPECT_TRUE(dbus->canHandle(next)) << next.name;
            dispatch(dbus, std::move(next));
            ++runs;
        } while (factory::getInstance<MsgFactory>()->recieveMsg(next, MsgBusMgr::kInner, 0) == 1);
        return runs;
    }

    static MsgObj reportTrigger(bool reconnect)
    {
        return MsgObj(0, "StartReportPhone", { QString(), reconnect }, -1);
    }

    QTemporaryDir root;
    std::unique_ptr<testutil::PhoneSim> sim;
};

} // namespace handlertest
