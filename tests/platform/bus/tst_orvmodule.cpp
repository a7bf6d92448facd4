/*
 * Checks a module's remote calls, event subscriptions and settings hook against a private bus,
 * with a phone simulator answering as the settings service and other peers. Each test gets a fresh
 * bus and Receiver from the fixture, and a simulator only when it needs a peer, so tests without
 * one see the service as missing. Remote calls are checked for replies, errors, the five-second
 * limit, the send-only form and refusal after a stop request. Events are checked for single
 * delivery and unsubscription, and settings for the path from a change notice through the hook
 * into ConfigMgr.
 */
#include "platform/bus/eventhub.h"
#include "platform/bus/orvdbus.h"
#include "platform/bus/orvmodule.h"
#include "platform/bus/settingshook.h"
#include "platform/config/autoinitconfig.h"
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/core/shutdown.h"
#include "privatebus.h"
#include "testutil.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Declares A and B to the config store before any test runs, so init asks the service for them and
// only they are announced on change; Other in the hook test is dropped.
const AutoInitConfig keys({ { "A", {} }, { "B", {} } });

// Receives platform events and settings hooks like the agent's objects do.
class Receiver : public OrvModule
{
    Q_OBJECT
public:
    Receiver()
        : OrvModule("Receiver")
    { }
    // Nothing fills the map until this is called, which is why the hook tests call it themselves
    // before a hook can arrive.
    void initInternalHookMap() override
    {
        m_internalHookMap = { { "DEFAULTHOOK", "defaultHook" } };
    }

    // Filled in arrival order; tests compare the list of names to check both order and single
    // delivery.
    QList<OrvEvent> events;

public slots:
    // Subscriptions name this slot by its signature string with the "1" prefix that Qt's SLOT
    // macro adds.
    void OnSomething(const OrvEvent& event) { events << event; }
    // Reached through the DEFAULTHOOK entry; ConfigMgr keeps only registered keys whose value
    // changed.
    void defaultHook(ListSetting settings) { factory::getInstance<ConfigMgr>()->update(settings); }
};

// bus is declared before module, so it is running before the module is built and is destroyed
// after it.
class Module : public ::testing::Test
{
protected:
    // Without the private bus every call would end in an error and the tests would prove nothing.
    void SetUp() override { ASSERT_TRUE(bus.isRunning()); }
    PrivateBus bus;
    Receiver module;
};

TEST_F(Module, RemoteCallReturnsTheReply)
{
    testutil::PhoneSim sim({ { "A", "1" } });
    ASSERT_TRUE(sim.isReady());
    // The last argument false makes the call wait for the answer; Z is not stored in the
    // simulator, so the map holds only A.
    const QDBusMessage reply = module.remoteCall(
        "SettingsManager", "getSettingsValues", { QStringList { "A", "Z" } }, false);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    QVariantMap values;
    ASSERT_TRUE(orv::toVariantMap(reply.arguments().value(0), &values));
    EXPECT_EQ(values, (QVariantMap { { "A", "1" } }));
}

TEST_F(Module, RemoteCallGivesAnErrorForFailuresAndMissingServices)
{
    // No simulator yet, so the service is not on the bus; next it is up but told to fail, and last
    // the method does not exist.
    EXPECT_EQ(
        module.remoteCall("SettingsManager", "getSettingsValues", { QStringList() }, false).type(),
        QDBusMessage::ErrorMessage);
    testutil::PhoneSim sim({}, { "--fail", "getSettingsValues" });
    ASSERT_TRUE(sim.isReady());
    EXPECT_EQ(
        module.remoteCall("SettingsManager", "getSettingsValues", { QStringList() }, false).type(),
        QDBusMessage::ErrorMessage);
    EXPECT_EQ(module.remoteCall("SettingsManager", "noSuchMethod", {}, false).type(),
        QDBusMessage::ErrorMessage);
}

// The callers often answer the server without a word of the failure (an upload to a missing
// module answers 0, as the rules want): the log names each failed call, once per burst a method.
TEST_F(Module, FailedCallsAreLoggedWithTheErrorNameOncePerBurst)
{
    testutil::StderrCapture log;
    // Three failures of the same method in one burst; exactly one line is expected, carrying the
    // missing service's error name.
    for (int i = 0; i < 3; ++i)
        module.remoteCall("sipmmi", "upload_file", { 1 }, false);
    // A different method counts as its own kind and gets its own line.
    module.remoteCall("SettingsManager", "getSettingsValues", { QStringList() }, false);
    const QByteArray text = log.text();
    EXPECT_EQ(text.count("<warning> call of sipmmi.upload_file failed: "
                         "org.freedesktop.DBus.Error.ServiceUnknown: "),
        1)
        << text.constData();
    EXPECT_EQ(text.count("<warning> call of SettingsManager.getSettingsValues failed: "), 1)
        << text.constData();
    // True sends without waiting, so there is no answer that could fail.
    module.remoteCall("SettingsManager", "noCall", {}, true);
    EXPECT_EQ(log.text().count("noCall"), 0) << "a call that waits for nothing fails nothing";
}

TEST_F(Module, RemoteCallGivesUpAfterFiveSeconds)
{
    // The simulator holds its answer 8000 ms; the 7500 ms bound leaves room over the 5 s limit yet
    // stays below the delay.
    testutil::PhoneSim sim({ { "A", "1" } }, { "--delay", "getSettingsValues=8000" });
    ASSERT_TRUE(sim.isReady());
    QElapsedTimer clock;
    clock.start();
    const QDBusMessage reply
        = module.remoteCall("SettingsManager", "getSettingsValues", { QStringList { "A" } }, false);
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName(), QDBusError::errorString(QDBusError::NoReply));
    EXPECT_LT(clock.elapsed(), 7500) << "bounded by the 5 s limit, not by the service";
}

TEST_F(Module, RemoteCallWithoutWaitingStillReachesTheService)
{
    testutil::PhoneSim sim({}, { "--delay", "setSettingsBatch=8000" });
    ASSERT_TRUE(sim.isReady());
    const QDBusMessage reply = module.remoteCall(
        "SettingsManager", "setSettingsBatch", { QVariantMap { { "A", "2" } } }, true);
    // A call that does not wait returns an empty InvalidMessage at once, though the service takes
    // 8 s to act on it.
    EXPECT_EQ(reply.type(), QDBusMessage::InvalidMessage);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sim.calls("setSettingsBatch").size() == 1; }, 5000));
}

// Once the process stops, a handler's call must not hold up the join of its thread: a call that
// waits is not made at all (the service would answer only after 8 s), while a send still goes.
TEST_F(Module, RemoteCallThatWaitsIsRefusedOnceTheProcessStops)
{
    testutil::PhoneSim sim({ { "A", "1" } }, { "--delay", "getSettingsValues=8000" });
    ASSERT_TRUE(sim.isReady());
    // From here the waiting call is answered with a Disconnected error without reaching the
    // simulator, which the empty call list at the end confirms.
    Shutdown::request();
    const QDBusMessage reply
        = module.remoteCall("SettingsManager", "getSettingsValues", { QStringList { "A" } }, false);
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName(), QDBusError::errorString(QDBusError::Disconnected));
    module.remoteCall(
        "SettingsManager", "setSettingsBatch", { QVariantMap { { "A", "2" } } }, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.calls("setSettingsBatch").size() == 1; }, 5000));
    EXPECT_TRUE(sim.calls("getSettingsValues").isEmpty());
}

// Each emit waits until the bus has the signal, so a later "MARK" arrives after everything
// sent before it and bounds the wait for what must not arrive.
TEST_F(Module, EventsReachSubscribersOnceAndStopAfterUnsubscribe)
{
    const char* slot = "1OnSomething(const OrvEvent&)";
    // The second identical subscription is a duplicate: the hub keeps one, so the event arrives
    // once.
    module.subscribeEvent("SOMETHING", &module, slot);
    module.subscribeEvent("SOMETHING", &module, slot);
    // MARK goes to the same slot and ends each wait below.
    module.subscribeEvent("MARK", &module, slot);
    EXPECT_EQ(factory::getInstance<EventHub>()->subscriptionCount("SOMETHING"), 1);
    const auto names = [this] {
        QStringList list;
        for (const OrvEvent& e : module.events)
            list << e.getName();
        return list;
    };

    // OTHER has no subscriber and must not show up in the list.
    ASSERT_TRUE(testutil::emitPlatformEvent({ "OTHER" }));
    ASSERT_TRUE(
        testutil::emitPlatformEvent({ "SOMETHING", "account_index=int:2", "status=bool:true" }));
    ASSERT_TRUE(testutil::emitPlatformEvent({ "MARK" }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return names().contains("MARK"); }, 5000));
    EXPECT_EQ(names(), (QStringList { "SOMETHING", "MARK" }));
    EXPECT_EQ(module.events[0].getArgument("account_index"), QVariant(2));
    EXPECT_EQ(module.events[0].getArgument("status"), QVariant(true));
    // An argument the event did not carry reads as an invalid QVariant.
    EXPECT_FALSE(module.events[0].getArgument("server_index").isValid());

    module.unsubscribeEvent("SOMETHING", &module, slot);
    // After unsubscribe this SOMETHING is dropped; the second MARK shows the wait was long enough
    // to have seen it.
    ASSERT_TRUE(testutil::emitPlatformEvent({ "SOMETHING" }));
    ASSERT_TRUE(testutil::emitPlatformEvent({ "MARK" }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return names().count("MARK") == 2; }, 5000));
    EXPECT_EQ(names(), (QStringList { "SOMETHING", "MARK", "MARK" }));
}

TEST_F(Module, SubscriptionToAMissingSlotIsRefused)
{
    // The slot does not exist on the object, so the hub refuses and keeps no subscription.
    EXPECT_FALSE(
        factory::getInstance<EventHub>()->subscribe("X", &module, "1NoSuchSlot(OrvEvent)"));
    EXPECT_EQ(factory::getInstance<EventHub>()->subscriptionCount("X"), 0);
}

TEST_F(Module, EventWithAWrongSignatureIsLoggedAndIgnored)
{
    module.subscribeEvent("SOMETHING", &module, "1OnSomething(const OrvEvent&)");
    testutil::StderrCapture capture;
    QDBusMessage bad = QDBusMessage::createSignal("/", "com.vantaro.Orvane.Event", "notify");
    // A name followed by an int does not match the signature an event must have, so it is logged
    // under "platform event" and the subscriber gets nothing.
    bad << QString("SOMETHING") << 42;
    ASSERT_TRUE(QDBusConnection::sessionBus().send(bad));
    ASSERT_TRUE(QTest::qWaitFor([&] { return capture.text().contains("platform event"); }, 5000));
    EXPECT_TRUE(module.events.isEmpty());
}

// settingsChanged from the settings service -> "DEFAULTHOOK" -> ConfigMgr::update ->
// settingValueChanged with only the keys that changed.
TEST_F(Module, SettingsChangeReachesTheStoreThroughTheHook)
{
    ConfigMgr* config = factory::getInstance<ConfigMgr>();
    // Wires ConfigMgr to the module as the agent does: sync true means wait, hence the negation,
    // and the answer goes back through the shared pointer.
    QObject::connect(config, &ConfigMgr::sendDbus, &module,
        [this](QString m, QString f, QList<QVariant> a, bool sync,
            std::shared_ptr<QDBusMessage> r) { *r = module.remoteCall(m, f, a, !sync); });
    testutil::PhoneSim sim({ { "A", "1" }, { "B", "2" } });
    ASSERT_TRUE(sim.isReady());
    // Reads A=1 and B=2 from the simulator, so the batch below changes only B.
    config->init({});
    module.initInternalHookMap();
    // Turns the service's settingsChanged notice into the DEFAULTHOOK hook, which reaches
    // Receiver::defaultHook.
    SettingsHook hook;
    ASSERT_TRUE(hook.listen());
    QSignalSpy spy(config, &ConfigMgr::settingValueChanged);

    // A keeps its value, B goes from 2 to 3, and Other is not registered, so the announcement
    // holds B=3 alone.
    ASSERT_EQ(module
                  .remoteCall("SettingsManager", "setSettingsBatch",
                      { QVariantMap { { "A", "1" }, { "B", "3" }, { "Other", "x" } } }, false)
                  .type(),
        QDBusMessage::ReplyMessage);
    ASSERT_TRUE(spy.wait(5000));
    using Changed = QMap<QString, QString>;
    EXPECT_EQ(spy.first().first().value<Changed>(), (Changed { { "B", "3" } }));
    EXPECT_EQ(config->get<int>("B", 0), 3);
}

TEST_F(Module, HookMapIsEmptyUntilFilled)
{
    // A plain module never fills its map, so deliverHook finds no DEFAULTHOOK and returns false.
    OrvModule plain("Plain");
    EXPECT_TRUE(plain.getInternalHookMap().isEmpty());
    EXPECT_FALSE(plain.deliverHook("DEFAULTHOOK", {}));
    module.initInternalHookMap();
    const QMap<QString, QString> expected { { "DEFAULTHOOK", "defaultHook" } };
    EXPECT_EQ(module.getInternalHookMap(), expected);
}

} // namespace

#include "tst_orvmodule.moc"
