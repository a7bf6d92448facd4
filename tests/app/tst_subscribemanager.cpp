#include "app/subscribemanager.h"
#include "platform/core/factory.h"
#include "platform/messaging/msgbusmgr.h"
#include "platform/messaging/msgfactory.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// The subscription signals carry a `const char*`, which QSignalSpy cannot record.
struct Recorded
{
    QStringList subscribed;
    QStringList unsubscribed;
    QByteArrayList slotNames;

    explicit Recorded(SubscribeManager* manager)
    {
        QObject::connect(manager, &SubscribeManager::subscribe, manager,
            [this](QString event, const char* slot, QObject*) {
                subscribed << event;
                slotNames << QByteArray(slot);
            });
        QObject::connect(manager, &SubscribeManager::unsubscribe, manager,
            [this](QString event, const char*, QObject*) { unsubscribed << event; });
    }
};

TEST(SubscribeManager, InitSubscribesEveryEventWhoseConditionHolds)
{
    SubscribeManager manager;
    Recorded recorded(&manager);
    manager.init();
    EXPECT_EQ(recorded.subscribed,
        (QStringList { "DMManager_init_end", "plugin_loaded", "cfgfile_loaded" }));
    EXPECT_EQ(recorded.slotNames.first(), QByteArray("1OnAutopFinished(const OrvEvent&)"));
}

TEST(SubscribeManager, ValidatorSwitchesTheRegistrationEvent)
{
    SubscribeManager manager;
    Recorded recorded(&manager);
    manager.registValidator("SIPUA_REGISTRATION_NTF", nullptr);
    manager.registValidator("SIPUA_REGISTRATION_NTF", [](const QString&) { return false; });
    manager.registValidator(
        "SIPUA_REGISTRATION_NTF", [](const QString& e) { return !e.isEmpty(); });
    manager.registValidator("NOT_IN_TABLE", nullptr);
    EXPECT_EQ(
        recorded.subscribed, (QStringList { "SIPUA_REGISTRATION_NTF", "SIPUA_REGISTRATION_NTF" }));
    EXPECT_EQ(recorded.unsubscribed, QStringList { "SIPUA_REGISTRATION_NTF" });
    EXPECT_EQ(recorded.slotNames.first(), QByteArray("1OnRegStateChangedMessage(const OrvEvent&)"));
}

struct PluginEventCase
{
    const char* name;
    QVariantMap arguments;
    QString id;
    bool force;
};

TEST(SubscribeManager, PluginEventsTakeIdAndForceOrTheirAbsence)
{
    const PluginEventCase cases[] = {
        { "no arguments", {}, "", false },
        { "id only", { { "id", "diag" } }, "diag", false },
        { "forced", { { "id", "diag" }, { "force", true } }, "diag", true },
        { "wrong types", { { "id", 5 }, { "force", "yes" } }, "", false },
    };
    for (const PluginEventCase& c : cases) {
        SCOPED_TRACE(c.name);
        SubscribeManager manager;
        QSignalSpy plugins(&manager, &SubscribeManager::pluginLoaded);
        QSignalSpy files(&manager, &SubscribeManager::cfgfileLoaded);
        manager.OnPlugnLoaded(OrvEvent("plugin_loaded", c.arguments));
        manager.OnCfgFileLoaded(OrvEvent("cfgfile_loaded", c.arguments));
        ASSERT_EQ(plugins.size(), 1);
        EXPECT_EQ(plugins.first().at(0).toStringList(), QStringList { c.id });
        EXPECT_EQ(plugins.first().at(1).toBool(), c.force);
        ASSERT_EQ(files.size(), 1);
        EXPECT_EQ(files.first().at(0).toStringList(), QStringList { c.id });
    }
}

TEST(SubscribeManager, RegistrationEventBecomesABusMessage)
{
    factory::getInstance<MsgBusMgr>()->init();
    SubscribeManager manager;
    manager.OnRegStateChangedMessage(OrvEvent("SIPUA_REGISTRATION_NTF",
        { { "account_index", 2 }, { "server_index", 1 }, { "status", true } }));
    manager.OnRegStateChangedMessage(OrvEvent("SIPUA_REGISTRATION_NTF", { { "status", false } }));

    MsgObj msg;
    ASSERT_EQ(factory::getInstance<MsgFactory>()->recieveMsg(msg, "inner", 0), 1);
    EXPECT_EQ(msg.name, "StartReportRegStatus");
    EXPECT_EQ(msg.args, (QList<QVariant> { 2, 1, true }));
    EXPECT_EQ(msg.type, 0);
    EXPECT_EQ(msg.seq, -1);
    ASSERT_EQ(factory::getInstance<MsgFactory>()->recieveMsg(msg, "inner", 0), 1);
    ASSERT_EQ(msg.args.size(), 3);
    EXPECT_FALSE(msg.args[0].isValid());
    EXPECT_FALSE(msg.args[1].isValid());
    EXPECT_EQ(msg.args[2], QVariant(false));
}

} // namespace
