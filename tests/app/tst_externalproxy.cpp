#include "app/externalproxy.h"
#include "app/subscribemanager.h"
#include "platform/bus/eventhub.h"
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "platform/core/shutdown.h"
#include "platform/messaging/messagehandler.h"
#include "platform/registry/proxymanager.h"
#include "privatebus.h"
#include "routing/threadpool.h"
#include "routing/wsreqhandler.h"
#include "testutil.h"

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Stands in for the server connection: counts how the module opens it.
class StandInProxy : public Proxy
{
public:
    using Proxy::Proxy;
    // Each call adds its argument and sets pursuing, so after the first connect isPursuing is true
    // until the test clears it.
    void connectToServer(QString url) override
    {
        connects << url;
        pursuing = true;
    }
    QString generateUrl() override { return m_url; }
    void initSslConfig(QString, QString, QString) override { }
    bool isPursuing() const override { return pursuing; }
    void onSettingsChanged(QMap<QString, QString>) override { }
    QStringList connects;
    bool pursuing = false; // set by a connect, cleared by the test when the schedule gives up
};

// Takes the messages named in `names` off the buses, on the reader threads.
class Recorder : public MessageHandler
{
public:
    explicit Recorder(std::set<std::string> names)
        : MessageHandler("recorder")
        , m_names(std::move(names))
    { }
    // The match is on the exact name, so an empty string in the set catches messages that carry no
    // name.
    bool canHandle(const MsgObj& msg) override { return m_names.count(msg.name) != 0; }
    void invokeMethod(MsgObj&& msg) override
    {
        // invokeMethod runs on reader threads while the test polls handled(), so both sides take
        // the same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handled.push_back(std::move(msg));
    }
    // Returns a copy made under the lock, so the caller can read it while more messages arrive.
    std::vector<MsgObj> handled()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handled;
    }

private:
    std::set<std::string> m_names;
    std::mutex m_mutex;
    std::vector<MsgObj> m_handled;
};

class Module : public ::testing::Test
{
protected:
    // proxies holds raw pointers only; the shared_ptr returned from the creator is what keeps each
    // StandInProxy alive.
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        ProxyManager* registry = factory::getInstance<ProxyManager>();
        registry->registCreator(PROXY_DEVICE_EDM, [this](QString url, ProxyType) {
            auto proxy = std::make_shared<StandInProxy>(url);
            proxies << proxy.get();
            return proxy;
        });
        registry->registUrlFunc(
            PROXY_DEVICE_EDM, [] { return QString("ws://127.0.0.1:1/websocket"); }, {});
        // This validator accepts every URL, so the module's own enable settings alone decide
        // whether a connection opens.
        registry->registValidator(PROXY_DEVICE_EDM, PROXY_WS, [](QString) { return true; });
    }

    // Starts the settings service with `settings` and initialises the module against it.
    void start(const QVariantMap& settings)
    {
        sim = std::make_unique<testutil::PhoneSim>(settings);
        ASSERT_TRUE(sim->isReady());
        module = ExternalProxy::instance();
        ASSERT_TRUE(module->check());
        ASSERT_TRUE(module->init());
        // The hook map stays empty until this call, as the last test shows.
        module->initInternalHookMap();
    }

    QStringList connects() const
    {
        // Only the first proxy is read; the provisioning test checks that reopening does not
        // create a second one.
        return proxies.isEmpty() ? QStringList() : proxies.first()->connects;
    }

    PrivateBus bus;
    std::unique_ptr<testutil::PhoneSim> sim;
    ExternalProxy* module = nullptr;
    QList<StandInProxy*> proxies;
};

struct EnableCase
{
    const char* name;
    QVariantMap settings;
    // Whether run() should open the connection exactly once.
    bool opens;
};
ORV_PRINTS_NAME(EnableCase)

class RunGate : public Module, public ::testing::WithParamInterface<EnableCase>
{ };

TEST_P(RunGate, OpensTheConnectionOnlyWhenEnabled)
{
    start(GetParam().settings);
    ASSERT_TRUE(module->run());
    // An opened connection shows as one connect with an empty URL argument.
    EXPECT_EQ(connects(), GetParam().opens ? QStringList { "" } : QStringList());
}

// EdmEnable "true" counts as enabled, and an empty HTTP flag with HTTPS "1" still opens; enabled
// with neither transport, or with EdmEnable unset, does not.
const EnableCase kEnableCases[] = {
    { "unset", {}, false },
    { "edm_off",
        { { "EdmEnable", "0" }, { "EdmServerHttpEnable", "1" }, { "EdmServerHttpsEnable", "1" } },
        false },
    { "no_transport", { { "EdmEnable", "1" }, { "EdmServerHttpEnable", "0" } }, false },
    { "http", { { "EdmEnable", "1" }, { "EdmServerHttpEnable", "1" } }, true },
    { "https",
        { { "EdmEnable", "true" }, { "EdmServerHttpEnable", "" }, { "EdmServerHttpsEnable", "1" } },
        true },
};

INSTANTIATE_TEST_SUITE_P(Table, RunGate, ::testing::ValuesIn(kEnableCases),
    [](const auto& info) { return std::string(info.param.name); });

// Stopping lets the connection go while the services it uses still exist, and ends the threads
// before anything they use is destroyed: none is left for a later stop to wait for.
TEST_F(Module, StopReleasesTheConnectionAndEndsTheThreads)
{
    start({ { "EdmEnable", "1" }, { "EdmServerHttpEnable", "1" } });
    ASSERT_TRUE(module->run());
    ASSERT_TRUE(factory::getInstance<ProxyManager>()->proxy(PROXY_DEVICE_EDM));
    // stop removes the proxy from the registry and requests shutdown.
    EXPECT_TRUE(module->stop());
    EXPECT_FALSE(factory::getInstance<ProxyManager>()->proxy(PROXY_DEVICE_EDM));
    EXPECT_TRUE(Shutdown::requested());
    // A zero timeout only succeeds if no thread pool work remains.
    EXPECT_TRUE(factory::getInstance<ThreadPool>()->stop(std::chrono::milliseconds(0)));
}

// The end of provisioning opens the connection whatever the enable settings say, but leaves one
// alone that keeps to its schedule: any local process can announce it, as often as it likes.
TEST_F(Module, ProvisioningEndOpensAConnectionThatIsNotPursued)
{
    // With EdmEnable "0" run opens nothing, so the first connect can only come from the event.
    start({ { "EdmEnable", "0" } });
    module->run();
    EXPECT_TRUE(connects().isEmpty());
    ASSERT_TRUE(testutil::emitPlatformEvent({ "DMManager_init_end" }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !connects().isEmpty(); }, 5000));

    // Installed after the first connect, so only the repeated event's message can satisfy the
    // check.
    testutil::StderrCapture log;
    ASSERT_TRUE(testutil::emitPlatformEvent({ "DMManager_init_end" }));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return log.text().contains("the connection keeps to its schedule"); }, 5000));
    // While pursuing is true the repeat only logs: the count stays at 1.
    EXPECT_EQ(connects().size(), 1);

    // Once its attempts are given up, the next end of provisioning opens it again.
    proxies.first()->pursuing = false;
    ASSERT_TRUE(testutil::emitPlatformEvent({ "DMManager_init_end" }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connects().size() == 2; }, 5000));
    // The reopened connection uses the same StandInProxy, not a new one.
    EXPECT_EQ(proxies.size(), 1);
}

TEST_F(Module, RegistrationEventsArePostedOnlyWhileSubscribed)
{
    Recorder recorder({ "StartReportRegStatus" });
    start({});
    SubscribeManager* subscriptions = factory::getInstance<SubscribeManager>();
    const QStringList event { "SIPUA_REGISTRATION_NTF", "account_index=int:3", "server_index=int:1",
        "status=bool:true" };

    // Not subscribed yet: this one is dropped. The config-file event behind it shows that it
    // has been delivered before the subscription below.
    QSignalSpy delivered(factory::getInstance<ConfigMgr>(), &ConfigMgr::loadFileRequest);
    ASSERT_TRUE(testutil::emitPlatformEvent(event));
    ASSERT_TRUE(testutil::emitPlatformEvent({ "cfgfile_loaded" }));
    ASSERT_TRUE(delivered.wait(5000));
    // A null validator subscribes to the event.
    subscriptions->registValidator("SIPUA_REGISTRATION_NTF", nullptr); // connected
    ASSERT_TRUE(testutil::emitPlatformEvent(event));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.handled().size() == 1; }, 5000));
    const MsgObj msg = recorder.handled().front();
    // "account_index=int:3", "server_index=int:1" and "status=bool:true" arrive as the typed list
    // 3, 1, true.
    EXPECT_EQ(msg.args, (QList<QVariant> { 3, 1, true }));

    // Close and reconnect leave exactly one subscription.
    subscriptions->registValidator("SIPUA_REGISTRATION_NTF", [](const QString&) { return false; });
    // A validator returning false removes the subscription: 0.
    EXPECT_EQ(factory::getInstance<EventHub>()->subscriptionCount("SIPUA_REGISTRATION_NTF"), 0);
    subscriptions->registValidator("SIPUA_REGISTRATION_NTF", nullptr);
    subscriptions->registValidator("SIPUA_REGISTRATION_NTF", nullptr);
    // Two null validators in a row still leave one subscription, not two.
    EXPECT_EQ(factory::getInstance<EventHub>()->subscriptionCount("SIPUA_REGISTRATION_NTF"), 1);
    ASSERT_TRUE(testutil::emitPlatformEvent(event));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.handled().size() == 2; }, 5000));
}

TEST_F(Module, ConfigFileEventWithoutIdReloadsWithOneEmptyName)
{
    start({});
    QSignalSpy spy(factory::getInstance<ConfigMgr>(), &ConfigMgr::loadFileRequest);
    ASSERT_TRUE(testutil::emitPlatformEvent({ "cfgfile_loaded" }));
    ASSERT_TRUE(spy.wait(5000));
    // Without an id the reload request holds one empty name, not an empty list.
    EXPECT_EQ(spy.first().first().toStringList(), QStringList { "" });
    ASSERT_TRUE(testutil::emitPlatformEvent({ "cfgfile_loaded", "id=string:system_command" }));
    ASSERT_TRUE(spy.wait(5000));
    EXPECT_EQ(spy.last().first().toStringList(), QStringList { "system_command" });
}

TEST_F(Module, PluginEventLoadsWithoutForceUnlessAsked)
{
    QTemporaryDir root;
    const QString journal = root.filePath("plugin.log");
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    qputenv("ORV_TEST_PLUGIN_LOG", journal.toUtf8());
    // plugins.cfg under the test root maps "diag" to the test plugin, which writes "start" and
    // "stop" lines to the journal.
    ASSERT_TRUE(
        testutil::writeFile(root.filePath("etc/OrvApplication/module/ExternalProxy/plugins.cfg"),
            "diag = " ORV_TEST_PLUGIN "\n"));
    start({});
    const auto starts = [&] { return testutil::readFile(journal).count("start\n"); };

    ASSERT_TRUE(testutil::emitPlatformEvent({ "plugin_loaded", "id=string:diag" }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return starts() == 1; }, 5000));
    ASSERT_TRUE(
        testutil::emitPlatformEvent({ "plugin_loaded", "id=string:diag" })); // loaded: not again
    ASSERT_TRUE(
        testutil::emitPlatformEvent({ "plugin_loaded", "id=string:diag", "force=bool:true" }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return starts() == 2; }, 5000));
    // One stop with two starts shows the unforced repeat did nothing and the forced load stopped
    // diag and started it again.
    EXPECT_EQ(testutil::readFile(journal).count("stop\n"), 1);

    module->unloadPlugins({ "diag", "never-loaded" });
    // The unknown name is passed over; diag stops, raising the count to 2.
    EXPECT_EQ(testutil::readFile(journal).count("stop\n"), 2);
}

TEST_F(Module, HttpRequestsBecomeBusMessagesNamedByOperation)
{
    // The unused cancel names would catch a cancel sent under the wrong server's name.
    Recorder recorder({ "BsftCancel", "MetaCancel", "RbhCancel", "Http_2_4_1", "" });
    start({});
    const NetWorkRequest cancel(ReqEvent(4), OP_CANCEL, "body", SERVER_BSFT);
    module->OnHttpRequest(cancel);
    module->OnHttpRequest(NetWorkRequest(ReqEvent(4), OP_POST, "post", SERVER_BSFT));
    module->OnHttpRequest(NetWorkRequest(ReqEvent(4), OP_CANCEL, "odd", ServerType(9)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.handled().size() == 3; }, 5000));
    const auto handled = recorder.handled();
    EXPECT_EQ(handled[0].name, "BsftCancel");
    EXPECT_EQ(handled[0].args, (QList<QVariant> { uint(cancel.getSeq()), QString("body") }));
    // The list comparison alone could pass if the sequence number arrived as an int.
    EXPECT_EQ(handled[0].args[0].userType(), int(QMetaType::UInt));
    EXPECT_EQ(handled[1].name, "Http_2_4_1");
    EXPECT_EQ(handled[2].name, "") << "a cancel for an unknown server has no name";
}

TEST_F(Module, CommandTestBuildsRequestsFromStrings)
{
    Recorder recorder({ "Http_1_7_2" });
    start({});
    // OnHttpRequest needs four strings; three give "too few args".
    EXPECT_EQ(module->command_test("OnHttpRequest", { "7", "2", "data" }), QString("too few args"));
    EXPECT_EQ(module->command_test("OnHttpRequest", { "7", "2", "data", "1" }), QString("success"));
    EXPECT_EQ(
        module->command_test("OnEdmActionRequest", { "3", "http://x" }), QString("too few args"));
    // An unknown command name still answers "success".
    EXPECT_EQ(module->command_test("anything", {}), QString("success"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.handled().size() == 1; }, 5000));
    // The one recorded message comes from the four-argument call; its second argument is the
    // "data" string.
    EXPECT_EQ(recorder.handled().front().args.value(1), QVariant("data"));
}

TEST_F(Module, TestCommandRunsAnActionHereAndSendsNothingToTheServer)
{
    QTemporaryDir root;
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    // Debug level is needed for the "result:" lines the log checks look for.
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    start({});
    // Counts anything sent towards the server; it must stay at 0.
    QSignalSpy sent(factory::getInstance<WSReqHandler>(), &WSReqHandler::sendTextMsg);
    testutil::StderrCapture log;

    // A status of types without commands: nothing runs but the upload of "{}".
    EXPECT_EQ(
        module->command_test("OnEdmActionRequest", { "12", "http://127.0.0.1:1/up", "7", "8" }),
        QString("success"));
    const auto uploads = sim->calls("upload_file");
    ASSERT_EQ(uploads.size(), 1) << "the action runs within the call";
    const QVariantList args = uploads.first().value("args").toList();
    ASSERT_EQ(args.size(), 6);
    EXPECT_EQ(args[1], QVariant("http://127.0.0.1:1/up/"));
    EXPECT_EQ(args[2], QVariant("/tmp/edm_tmp/systemStatus.txt"));
    // The path given to the upload has no test root, but the file itself lands under ORV_SYSROOT.
    EXPECT_EQ(testutil::readFile(root.filePath("tmp/edm_tmp/systemStatus.txt")), QByteArray("{}"));
    EXPECT_EQ(QFile::permissions(root.filePath("tmp/edm_tmp")),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
            | QFile::ExeUser | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther);

    // A request its validator refuses is only logged.
    EXPECT_EQ(module->command_test("OnEdmActionRequest", { "4", "", "0" }), QString("success"));
    // Action 4 with an empty URL logs result 2 without an invocation failure.
    EXPECT_TRUE(log.text().contains("<debug> result:2")) << log.text().constData();
    EXPECT_FALSE(log.text().contains("cannot invoke OnEdmActionRequest"));
    module->OnEdmActionRequest(EdmActionType::CONFIG_EXPROT, QJsonObject { { "seq", 1 } });
    // A CONFIG_EXPROT request holding only a seq logs result 1 and uploads nothing more.
    EXPECT_TRUE(log.text().contains("<debug> result:1")) << log.text().constData();

    EXPECT_EQ(sim->calls("upload_file").size(), 1);
    EXPECT_EQ(sent.count(), 0);
}

TEST_F(Module, HookMapNamesTheDefaultHookOnlyAfterItIsFilled)
{
    module = ExternalProxy::instance();
    // ExternalProxy::instance() without start(): the map is empty before it is filled.
    EXPECT_TRUE(module->getInternalHookMap().isEmpty());
    module->initInternalHookMap();
    const QMap<QString, QString> expected { { "DEFAULTHOOK", "defaultHook" } };
    EXPECT_EQ(module->getInternalHookMap(), expected);
    // stop succeeds even though run was never called.
    EXPECT_TRUE(module->stop());
}

} // namespace
