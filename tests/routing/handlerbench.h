#pragma once

// The handlers as the agent runs them, for the report and status tests: the phone-module
// stand-ins on a private bus, reached through a module's remoteCall; the settings loaded from
// them by the store; the reboot log under a sysroot of the test's own; handler methods run on a
// thread of their own, as a bus reader runs them, with the triggers they post taken from the
// real message bus.

#include "configmgr.h"
#include "factory.h"
#include "msgbusmgr.h"
#include "orvlogger.h"
#include "orvmodule.h"
#include "privatebus.h"
#include "protofactory.h"
#include "testutil.h"
#include "wshandler.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace handlerbench {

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

inline QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

inline std::string show(const QJsonObject& obj)
{
    return QJsonDocument(obj).toJson(QJsonDocument::Compact).toStdString();
}

// One message the handlers sent, decoded the way the server decodes it.
struct Sent
{
    QString header;
    QString name;
    QJsonObject payload;
};

inline Sent sentAt(const QSignalSpy& spy, int index)
{
    const QList<QVariant> args = spy.at(index);
    return { args.at(0).toString(), args.at(1).toString(),
        ProtoFactory::parseDataToObj(
            args.at(1).toString().toStdString(), args.at(2).toString().toStdString()) };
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

class Bench : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        ASSERT_TRUE(root.isValid());
        OrvLogger::logger()->setLevel(OrvLogger::Debug);
        qputenv("ORV_SYSROOT", root.path().toUtf8());
        factory::getInstance<MsgBusMgr>()->init();
        const auto relay
            = [this](QString m, QString f, QList<QVariant> a, bool sync,
                  std::shared_ptr<QDBusMessage> r) { *r = module.remoteCall(m, f, a, !sync); };
        for (MessageHandler* handler :
            { static_cast<MessageHandler*>(ws), static_cast<MessageHandler*>(dbus) })
            QObject::connect(
                handler, &MessageHandler::sendDbus, &module, relay, Qt::DirectConnection);
        QObject::connect(factory::getInstance<ConfigMgr>(), &ConfigMgr::sendDbus, &module, relay,
            Qt::DirectConnection);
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

    // As a bus reader does: on a thread of its own, which the blocking D-Bus call then holds.
    static void dispatch(MessageHandler* handler, MsgObj msg)
    {
        std::thread reader([&] { handler->invokeMethod(std::move(msg)); });
        reader.join();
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

    PrivateBus bus;
    QTemporaryDir root;
    OrvModule module { "RoutingTest" };
    WSReqHandler* ws = factory::getInstance<WSReqHandler>();
    DbusHandler* dbus = factory::getInstance<DbusHandler>();
    std::unique_ptr<testutil::PhoneSim> sim;
};

} // namespace handlerbench
