/*
 * Drives the request handler `ws` of the Handlers fixture with server messages. It checks both
 * what reaches a simulated settings service and what goes back out through sendTextMsg. Each table
 * test starts a PhoneSim, spies on the handler's signals and dispatches one request. It then
 * compares the service's journal, its stored state and the single answer's header, name and
 * compact JSON payload. Further tests cover the connection an answer carries, byte-exact long
 * values, which names canHandle accepts, the relay of stream signals from slots and actions, and
 * that passwords stay out of a Debug log.
 */
#include "routing/wsreqhandler.h"

#include "actions/doedmaction.h"
#include "handlerfixture.h"
#include "platform/core/orvlogger.h"

#include <QDBusReply>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

using namespace handlertest;

// ---- Settings requests against the settings service --------------------------------------------

struct SettingsCase
{
    const char* name;
    // The settings the PhoneSim starts with; numbers and booleans are kept as such so their
    // conversion to text is exercised.
    QVariantMap service; // what the settings service holds
    const char* type;
    const char* payload;
    const char* method; // the one call the service gets
    QVariant argument; // its argument: the names (QStringList) or the values (QVariantMap)
    // Only the keys listed here are checked afterwards; others the service holds are ignored.
    QVariantMap stored; // what the service holds afterwards, among others
    const char* answerName;
    const char* answer;
};
ORV_PRINTS_NAME(SettingsCase)

SettingsCase get(const char* name, QVariantMap service, const char* payload, QStringList names,
    const char* answer)
{
    // A get must not change the service, so its expected store is the service map itself, and its
    // journalled argument is the list of names.
    return { name, service, "GetSettingsReq", payload, "getSettingsValues", names, service,
        "GetSettingRsp", answer };
}

SettingsCase set(const char* name, QVariantMap service, const char* payload, QVariantMap values,
    QVariantMap stored, const char* answer)
{
    // A set is expected to reach the service as one setSettingsBatch call carrying all values as a
    // map.
    return { name, service, "SetSettingsReq", payload, "setSettingsBatch", values, stored,
        "SetSettingRsp", answer };
}

// The journal comes back as JSON turned into variants, so its first argument is a QVariantList or
// QVariantMap. It is converted to the type of `like` so that QVariant equality compares like with
// like. For example, ["T","A"] becomes a QStringList when the case expects names.
QVariant journalled(const QVariantMap& call, const QVariant& like)
{
    const QVariant argument = call.value("args").toList().value(0);
    return like.userType() == QMetaType::QStringList ? QVariant(argument.toStringList())
                                                     : QVariant(argument.toMap());
}

class SettingsTable : public Handlers, public ::testing::WithParamInterface<SettingsCase>
{ };

TEST_P(SettingsTable, AsksTheServiceOnceAndAnswers)
{
    const SettingsCase& c = GetParam();
    // The simulator is started with exactly the case's settings, and isReady() must hold before
    // anything is dispatched.
    testutil::PhoneSim sim(c.service);
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    dispatch(ws, request(c.type, c.payload));

    // Exactly one call of any method: a set must not read back, and a get must not be split into
    // several calls.
    ASSERT_EQ(sim.calls().size(), 1);
    const auto calls = sim.calls(c.method);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(journalled(calls.first(), c.argument), c.argument);
    const QVariantMap stored = sim.storedSettings();
    // Values are compared as text because the service stores what it was given. The case "N" 5
    // only matches after both sides become "5".
    for (auto it = c.stored.constBegin(); it != c.stored.constEnd(); ++it)
        EXPECT_EQ(stored.value(it.key()).toString(), it.value().toString())
            << it.key().toStdString();
    // One request yields one answer; a duplicate or missing sendTextMsg fails here.
    ASSERT_EQ(spy.count(), 1);
    const Answer answer = answerAt(spy, 0);
    EXPECT_EQ(answer.header, "rsp");
    EXPECT_EQ(answer.name, c.answerName);
    EXPECT_EQ(show(answer.payload), c.answer);
}

// Each case's `name` becomes the gtest instance name via the lambda at the end. For example, the
// first get asks for T, A, missing and N, and the answer lists A, N and T with "missing" absent.
INSTANTIATE_TEST_SUITE_P(Settings, SettingsTable,
    ::testing::Values(
        // The names in the order asked, missing ones left out; numbers and booleans of the
        // service reach the server as text.
        get("get_names_in_order", { { "A", "1" }, { "N", 5 }, { "T", true }, { "C", "3" } },
            R"({"seq":"12","names":["T","A","missing","N"]})", { "T", "A", "missing", "N" },
            R"({"seq":"12","values":{"A":"1","N":"5","T":"true"}})"),
        get("get_without_names_still_asks", { { "A", "1" } }, R"({"seq":"3"})", {},
            R"({"seq":"3"})"),
        // Result 0, which the JSON form leaves out.
        set("set_values_in_one_call", { { "A", "0" } },
            R"({"seq":"13","values":{"A":"1","B":"2"}})", { { "A", "1" }, { "B", "2" } },
            { { "A", "1" }, { "B", "2" } }, R"({"seq":"13"})"),
        set("set_without_values_still_calls", {}, R"({"seq":"14"})", {}, {}, R"({"seq":"14"})")),
    [](const auto& info) { return std::string(info.param.name); });

// A request whose service call fails in one of three ways: no simulator at all, a refused call, or
// a call the simulator delays past the handler's wait.
struct ServiceTrouble
{
    const char* name;
    std::optional<QStringList> simArgs; // no value: no settings service at all
    const char* type;
    const char* payload;
    const char* answer;
};

// gtest uses this to print a parameter, so failures show the case name instead of raw bytes.
void PrintTo(const ServiceTrouble& c, std::ostream* os)
{
    *os << c.name;
}

// Gets in trouble answer with only the seq, while sets answer with result 1.
const ServiceTrouble kTroubles[] = {
    { "get_without_service", std::nullopt, "GetSettingsReq", R"({"seq":"21","names":["A"]})",
        R"({"seq":"21"})" },
    { "get_refused", QStringList { "--fail", "getSettingsValues" }, "GetSettingsReq",
        R"({"seq":"22","names":["A"]})", R"({"seq":"22"})" },
    // The service answers after 7 s; the call gives up after 5 s.
    { "get_timing_out", QStringList { "--delay", "getSettingsValues=7000" }, "GetSettingsReq",
        R"({"seq":"23","names":["A"]})", R"({"seq":"23"})" },
    // A set that was not handed on is answered with result 1, not reported as done.
    { "set_without_service", std::nullopt, "SetSettingsReq", R"({"seq":"24","values":{"A":"2"}})",
        R"({"result":1,"seq":"24"})" },
    { "set_timing_out", QStringList { "--delay", "setSettingsBatch=7000" }, "SetSettingsReq",
        R"({"seq":"25","values":{"A":"2"}})", R"({"result":1,"seq":"25"})" },
    { "set_refused", QStringList { "--fail", "setSettingsBatch" }, "SetSettingsReq",
        R"({"seq":"26","values":{"A":"2"}})", R"({"result":1,"seq":"26"})" },
};

class ServiceTroubleTable : public Handlers, public ::testing::WithParamInterface<ServiceTrouble>
{ };

TEST_P(ServiceTroubleTable, StillAnswersWithoutValuesOrWithResultOne)
{
    const ServiceTrouble& c = GetParam();
    std::unique_ptr<testutil::PhoneSim> sim;
    // Without simArgs no PhoneSim is started, so the settings service is absent from the private
    // bus.
    if (c.simArgs) {
        sim = std::make_unique<testutil::PhoneSim>(QVariantMap { { "A", "1" } }, *c.simArgs);
        ASSERT_TRUE(sim->isReady());
    }
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    dispatch(ws, request(c.type, c.payload));

    // Even a refused or delayed call is made exactly once: the handler does not retry.
    if (sim) {
        EXPECT_EQ(sim->calls().size(), 1);
    }
    // The answer still comes, exactly once, whichever way the service failed.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(answerAt(spy, 0).header, "rsp");
    EXPECT_EQ(show(answerAt(spy, 0).payload), c.answer);
}

INSTANTIATE_TEST_SUITE_P(Settings, ServiceTroubleTable, ::testing::ValuesIn(kTroubles),
    [](const auto& info) { return std::string(info.param.name); });

// The connection sends an answer only on the connection its request came from.
TEST_F(Handlers, AnswersCarryTheConnectionOfTheirRequest)
{
    testutil::PhoneSim sim({ { "A", "1" } });
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);
    // Two requests on different connections, 42 then 0; the answers must keep that order and each
    // carry its own connection.
    for (const quint64 connection : { quint64(42), quint64(0) }) {
        MsgObj msg = request("GetSettingsReq", R"({"seq":"1","names":["A"]})");
        msg.connection = connection;
        dispatch(ws, std::move(msg));
    }
    ASSERT_EQ(spy.count(), 2);
    // Argument 3 of sendTextMsg is the connection id the answer is for.
    EXPECT_EQ(spy.at(0).at(3).toULongLong(), 42u);
    EXPECT_EQ(spy.at(1).at(3).toULongLong(), 0u);
}

// A name and a value longer than 127 bytes need two-byte lengths, which are no UTF-8: the request
// comes as bytes (from the lossless envelope), and the answer goes out with its bytes beside its
// text, so that the connection can send them intact.
TEST_F(Handlers, LongNamesAndValuesTravelAsBytes)
{
    // "Long" plus 150 letters is 154 bytes, and the value is 200. Both exceed 127, so their
    // serialized lengths take two bytes.
    const QString longName = QStringLiteral("Long") + QString(150, QChar('n'));
    const QString longValue(200, QChar('x'));
    testutil::PhoneSim sim({ { longName, longValue } });
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    const QJsonObject asked { { "seq", "5" }, { "names", QJsonArray { longName } } };
    const std::string bytes = ProtoFactory::SerializeDataToString("GetSettingsReq", asked);
    // Guards the premise: if the bytes survived a round trip through QString they would be valid
    // UTF-8, and the byte path would go untested.
    ASSERT_NE(QString::fromStdString(bytes).toStdString(), bytes) << "the request is UTF-8";
    // The request is handed over as raw bytes in the message's first argument, not as JSON text.
    dispatch(ws, MsgObj(0, "GetSettingsReq", { QByteArray::fromStdString(bytes) }, -1));

    ASSERT_EQ(spy.count(), 1);
    // Argument 4 holds the exact bytes and argument 2 the text; the text is only the lossy UTF-8
    // reading of those bytes, so only the bytes decode back to the object.
    const QByteArray payload = spy.at(0).at(4).toByteArray();
    EXPECT_EQ(spy.at(0).at(2).toString(), QString::fromUtf8(payload));
    EXPECT_EQ(ProtoFactory::parseDataToObj("GetSettingRsp", payload.toStdString()),
        (QJsonObject { { "seq", "5" }, { "values", QJsonObject { { longName, longValue } } } }));
}

TEST_F(Handlers, RequestHandlerTakesTheServerRequestsWhateverEdmEnableSays)
{
    // canHandle is checked with EdmEnable both off and on, and must give the same results each
    // time.
    for (const char* edmEnable : { "0", "1" }) {
        setEdmEnable(edmEnable);
        EXPECT_TRUE(ws->canHandle(MsgObj(0, "GetSettingsReq", {}, -1)));
        EXPECT_TRUE(ws->canHandle(MsgObj(0, "SetSettingsReq", {}, -1)));
        EXPECT_TRUE(ws->canHandle(MsgObj(0, "ActionReq", {}, -1)));
        EXPECT_FALSE(ws->canHandle(MsgObj(0, "GetSettingRsp", {}, -1)));
        EXPECT_FALSE(ws->canHandle(MsgObj(0, "StartReportCallInfo", {}, -1)));
        // Matching is by exact, case-sensitive name; a response name, an unrelated name and the
        // empty name are all refused.
        EXPECT_FALSE(ws->canHandle(MsgObj(0, "getsettingsreq", {}, -1)));
        EXPECT_FALSE(ws->canHandle(MsgObj(0, "", {}, -1)));
    }
}

TEST_F(Handlers, MessagesOutsideTheTablesAreDropped)
{
    testutil::PhoneSim sim({});
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);
    // A response name and an unknown name are both dropped silently: no answer is sent and the
    // service is never called.
    dispatch(ws, request("GetSettingRsp", R"({"seq":"1"})"));
    dispatch(ws, MsgObj(0, "Unknown", {}, -1));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(sim.calls().isEmpty());
}

// ---- Relays -----------------------------------------------------------------------------------

struct Relay
{
    const char* name;
    const char* slot;
    const char* signal; // SIGNAL() form
    bool withCommand;
};

void PrintTo(const Relay& c, std::ostream* os)
{
    *os << c.name;
}

const Relay kRelays[] = {
    { "startCapture", "onEdmStartCapture", SIGNAL(startCapture(QString)), true },
    { "stopCapture", "onEdmStopCapture", SIGNAL(stopCapture()), false },
    { "startPing", "onEdmStartPing", SIGNAL(startPing(QString)), true },
    { "stopPing", "onEdmStopPing", SIGNAL(stopPing()), false },
    { "startTraceroute", "onEdmStartTraceroute", SIGNAL(startTraceroute(QString)), true },
    { "stopTraceroute", "onEdmStopTraceroute", SIGNAL(stopTraceroute()), false },
    { "startSyslog", "onEdmStartSyslog", SIGNAL(startSyslog(QString)), true },
    { "stopSyslog", "onEdmStopSyslog", SIGNAL(stopSyslog()), false },
};

class RelayTable : public Handlers, public ::testing::WithParamInterface<Relay>
{ };

TEST_P(RelayTable, SlotReEmitsItsStreamSignalOnly)
{
    const Relay& c = GetParam();
    std::vector<std::unique_ptr<QSignalSpy>> others;
    // Every entry but this case's own gets a spy, so a slot that also fires a neighbour's signal
    // is caught.
    for (const Relay& other : kRelays) {
        if (other.slot != c.slot)
            others.push_back(std::make_unique<QSignalSpy>(ws, other.signal));
    }
    QSignalSpy spy(ws, c.signal);
    const QString command = "ping -c 1 127.0.0.1";
    // The slot is called by name through the meta-object, with the command only for the start
    // slots. invokeMethod returns false if no slot of that name and signature exists.
    const bool invoked = c.withCommand
        ? QMetaObject::invokeMethod(ws, c.slot, Qt::DirectConnection, Q_ARG(QString, command))
        : QMetaObject::invokeMethod(ws, c.slot, Qt::DirectConnection);
    ASSERT_TRUE(invoked);
    ASSERT_EQ(spy.count(), 1);
    if (c.withCommand) {
        EXPECT_EQ(spy.first().value(0).toString(), command);
    }
    // Each other stream signal must stay silent.
    for (const auto& other : others)
        EXPECT_EQ(other->count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, RelayTable, ::testing::ValuesIn(kRelays),
    [](const auto& info) { return std::string(info.param.name); });

class ActionRelayTable : public Handlers, public ::testing::WithParamInterface<Relay>
{ };

// An action hands its streams to the connection through the handler's signals of the same name.
TEST_P(ActionRelayTable, ActionSignalLeavesAsTheHandlersSignal)
{
    const Relay& c = GetParam();
    QTemporaryDir root;
    // The temp dir is pointed to by ORV_SYSROOT before the action is built, and the dir lives
    // until the test ends.
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    DoEdmAction action(EdmActionType::PING_START, QJsonObject());
    // Connects the action's stream signals to the handler's signals of the same name; the spy is
    // created afterwards and sees only the relayed emission.
    ws->relayStreams(&action);
    QSignalSpy spy(ws, c.signal);
    const QString command = "ping  -w 4  127.0.0.1";
    // Here c.name is used as the signal's name on the action, so the signal itself is emitted by
    // name.
    const bool invoked = c.withCommand
        ? QMetaObject::invokeMethod(&action, c.name, Qt::DirectConnection, Q_ARG(QString, command))
        : QMetaObject::invokeMethod(&action, c.name, Qt::DirectConnection);
    ASSERT_TRUE(invoked);
    // One emission arrives before invokeMethod returns, so the relay must be a direct connection.
    ASSERT_EQ(spy.count(), 1) << "delivered directly, before the emit returns";
    if (c.withCommand) {
        EXPECT_EQ(spy.first().value(0).toString(), command);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ActionRelayTable, ::testing::ValuesIn(kRelays),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handlers, SendDbusRelayReachesTheModuleAndFillsTheReply)
{
    testutil::PhoneSim sim({ { "A", "7" } });
    ASSERT_TRUE(sim.isReady());
    auto reply = std::make_shared<QDBusMessage>();
    // Asks the SettingsManager module for A through the handler. The `true` flag and the shared
    // reply make the call fill `reply` with the service's answer.
    ws->onEdmSendDbus("SettingsManager", "getSettingsValues", { QStringList { "A" } }, true, reply);
    // QDBusReply checks that the reply carries a map; an error reply or another type makes it
    // invalid, and the message is printed.
    const QDBusReply<QVariantMap> values(*reply);
    ASSERT_TRUE(values.isValid()) << values.error().message().toStdString();
    EXPECT_EQ(values.value().value("A"), QVariant("7"));
}

// ---- Action requests ---------------------------------------------------------------------------

struct ActionCase
{
    const char* name;
    const char* request;
    const char* answer; // the decoded ActionRsp, without the fields that hold 0
    int updates; // "updateDmSetting" calls it makes
};
ORV_PRINTS_NAME(ActionCase)

class ActionTable : public Handlers, public ::testing::WithParamInterface<ActionCase>
{
protected:
    // The fixture's own setup runs first, then every action in this table resolves ORV_SYSROOT to
    // the member temp dir, which lives as long as the test.
    void SetUp() override
    {
        Handlers::SetUp();
        qputenv("ORV_SYSROOT", root.path().toUtf8());
    }
    QTemporaryDir root;
};

TEST_P(ActionTable, EveryRequestGetsOneAnswer)
{
    const ActionCase& c = GetParam();
    testutil::PhoneSim sim({});
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);
    dispatch(ws, request("ActionReq", c.request));
    // The answer is checked right after dispatch, so it is sent before any service call the action
    // makes completes.
    ASSERT_EQ(spy.count(), 1);
    const Answer answer = answerAt(spy, 0);
    EXPECT_EQ(answer.header, "rsp");
    EXPECT_EQ(answer.name, "ActionRsp");
    EXPECT_EQ(show(answer.payload), c.answer);
    // updateDmSetting calls may come later than the answer, so this waits up to 5 s for the
    // expected count. With 0 it succeeds at once.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return sim.calls("updateDmSetting").size() == c.updates; }, 5000));
    // Total calls equal the updates, so an action makes no other service call.
    EXPECT_EQ(sim.calls().size(), c.updates);
}

// Answers omit fields that hold 0. Action types 9 and 17 get result 1, and a missing URL gets
// result 2. A request without actionType has no actionType in its answer either, yet is handled as
// a config update.
const ActionCase kActionCases[] = {
    { "config_export_has_no_entry", R"({"seq":"9","actionType":9})",
        R"({"actionType":9,"result":1,"seq":"9"})", 0 },
    { "type_17", R"({"seq":"1","actionType":17})", R"({"actionType":17,"result":1,"seq":"1"})", 0 },
    { "no_type_is_a_config_update_that_needs_a_url", R"({"seq":"1"})", R"({"result":2,"seq":"1"})",
        0 },
    { "capture_without_url", R"({"seq":"2","actionType":4})",
        R"({"actionType":4,"result":2,"seq":"2"})", 0 },
    { "firmware_update", R"({"seq":"3","actionType":1,"url":"http://10.0.0.9/fw.bin"})",
        R"({"actionType":1,"seq":"3"})", 1 },
    { "config_update", R"({"seq":"4","url":"http://10.0.0.9/cfg.xml"})", R"({"seq":"4"})", 1 },
};
INSTANTIATE_TEST_SUITE_P(Actions, ActionTable, ::testing::ValuesIn(kActionCases),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Secrets ----------------------------------------------------------------------------------

TEST_F(Handlers, PasswordOfAnActionUrlNeverReachesTheLog)
{
    // At Debug level with Qt's messages routed through the logger, every trace the handler writes
    // reaches stderr.
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    OrvLogger::logger()->installQtMessageHandler();
    QTemporaryDir root;
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    testutil::PhoneSim sim({});
    ASSERT_TRUE(sim.isReady());
    // The capture starts after the simulator is up. Its forwarded stderr was inherited before the
    // redirect, so only this process's output is captured.
    StderrCapture capture;
    dispatch(
        ws, request("ActionReq", R"({"seq":"5","actionType":1,"url":"ftp://fw:pw-in-url-3@h/x"})"));
    const QByteArray log = capture.text();
    EXPECT_TRUE(log.contains("OnMsgActionReq")) << log.toStdString();
    // The URL is logged with its password replaced by ***, and its user and host kept.
    EXPECT_TRUE(log.contains("fw:***@h/x")) << log.toStdString();
    EXPECT_FALSE(log.contains("pw-in-url-3")) << log.toStdString();
}

TEST_F(Handlers, PasswordsNeverReachTheLogAtDebugLevel)
{
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    OrvLogger::logger()->installQtMessageHandler();
    testutil::PhoneSim sim(
        { { "SIPGroup1AuthenticationPassword", "pw-from-service-9" }, { "Volume", "4" } });
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    StderrCapture capture;
    dispatch(ws,
        request("GetSettingsReq",
            R"({"seq":"1","names":["SIPGroup1AuthenticationPassword","Volume"]})"));
    dispatch(ws,
        request("SetSettingsReq",
            R"({"seq":"2","values":{"AdminPassword":"pw-from-server-7","Volume":"5"}})"));
    const QByteArray log = capture.text();

    // The server asked for it, so the answer carries it; only the log must not.
    ASSERT_EQ(spy.count(), 2);
    // The answer still carries the password it read, and the service still got the one it was
    // sent; masking applies only to the log.
    EXPECT_EQ(answerAt(spy, 0).payload.value("values").toObject().value(
                  "SIPGroup1AuthenticationPassword"),
        QJsonValue("pw-from-service-9"));
    EXPECT_EQ(sim.calls("setSettingsBatch")
                  .value(0)
                  .value("args")
                  .toList()
                  .value(0)
                  .toMap()
                  .value("AdminPassword"),
        QVariant("pw-from-server-7"));

    // The traces ran, with the secrets masked.
    EXPECT_TRUE(log.contains("OnMsgGetSettingsReq")) << log.toStdString();
    // Each handler's trace ran, and a result line containing "ret=" was logged.
    EXPECT_TRUE(log.contains("OnMsgSetSettingsReq")) << log.toStdString();
    EXPECT_TRUE(log.contains("ret=")) << log.toStdString();
    EXPECT_TRUE(log.contains("***")) << log.toStdString();
    // The prefixes are searched for, not the whole secrets, so even a partly masked password fails
    // the test.
    EXPECT_FALSE(log.contains("pw-from-service")) << log.toStdString();
    EXPECT_FALSE(log.contains("pw-from-server")) << log.toStdString();
}

} // namespace
