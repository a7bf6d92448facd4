/*
 * These tests exercise the server request handler (WSReqHandler) and the trigger handler
 * (DbusHandler) against a private D-Bus and a simulated settings service (PhoneSim). The Handlers
 * fixture routes each handler's sendDbus signal straight into a module's remoteCall. dispatch runs
 * a handler on a thread of its own, the way a bus reader does. Answers are caught by spying on
 * sendTextMsg and decoded by answerAt. Table-driven suites cover service failures, EdmEnable,
 * signal relays and action requests, and the last tests check that secrets never reach the log.
 */
#include "wshandler.h"

#include "ExternalProxy.pb.h"
#include "configmgr.h"
#include "doedmaction.h"
#include "factory.h"
#include "orvlogger.h"
#include "orvmodule.h"
#include "privatebus.h"
#include "protofactory.h"
#include "testutil.h"

#include <QDBusReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

// The agent's key tables register "EdmEnable"; this test stands in for them.
const AutoInitConfig keys({ { "EdmEnable", {} } });

// If the text is not a JSON object, the result is an empty QJsonObject.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

// Compact output with QJsonObject's sorted keys gives one fixed string per object, which the tests
// compare against.
std::string show(const QJsonObject& obj)
{
    return QJsonDocument(obj).toJson(QJsonDocument::Compact).toStdString();
}

// A server request as the connection posts it: the payload travels as text.
MsgObj request(const std::string& name, const char* payload)
{
    // The payload is serialized by message name and then carried as a QString argument, the same
    // shape a real server request has.
    const std::string bytes = ProtoFactory::SerializeDataToString(name, json(payload));
    return MsgObj(0, name, { QString::fromStdString(bytes) }, -1);
}

// One sendTextMsg emission: the header, the message name, and the serialized payload both raw and
// decoded.
struct Answer
{
    QString header;
    QString name;
    QJsonObject payload;
    std::string bytes;
};

Answer answerAt(const QSignalSpy& spy, int index)
{
    const QList<QVariant> args = spy.at(index);
    Answer answer { args.at(0).toString(), args.at(1).toString(), {},
        args.at(2).toString().toStdString() };
    // The payload is decoded with the message name, so it depends on name being read first.
    answer.payload = ProtoFactory::parseDataToObj(answer.name.toStdString(), answer.bytes);
    return answer;
}

using testutil::StderrCapture;

// The handlers reach the settings service through sendDbus, taken directly by a module's
// remoteCall, exactly as the agent's module does.
class Handlers : public ::testing::Test
{
protected:
    // DirectConnection makes remoteCall run on the emitting reader thread, so *r is filled before
    // the emit returns. The handler's last argument is sync, and remoteCall receives its negation.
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
        // Capturing by reference is fine here because join returns before handler and msg go out
        // of scope.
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

// ---- Settings requests against the settings service --------------------------------------------

TEST_F(Handlers, GetSettingsAsksOnceWithTheNamesInOrderAndAnswersTheValues)
{
    // The service holds a string, a number and a boolean, so the test can check how each is
    // converted.
    testutil::PhoneSim sim({ { "A", "1" }, { "N", 5 }, { "T", true }, { "C", "3" } });
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    // "missing" is not in the service, and the names are not in alphabetical order. The test
    // checks that they are forwarded as given.
    dispatch(ws, request("GetSettingsReq", R"({"seq":"12","names":["T","A","missing","N"]})"));

    const auto calls = sim.calls("getSettingsValues");
    ASSERT_EQ(calls.size(), 1);
    // One call to the service carries the whole list unchanged, "missing" included.
    EXPECT_EQ(calls.first().value("args").toList().value(0).toStringList(),
        (QStringList { "T", "A", "missing", "N" }));
    ASSERT_EQ(spy.count(), 1);
    const Answer answer = answerAt(spy, 0);
    EXPECT_EQ(answer.header, "rsp");
    EXPECT_EQ(answer.name, "GetSettingRsp");
    // Numbers and booleans of the service reach the server as text.
    EXPECT_EQ(show(answer.payload), R"({"seq":"12","values":{"A":"1","N":"5","T":"true"}})");
}

TEST_F(Handlers, GetSettingsWithoutNamesStillAsks)
{
    testutil::PhoneSim sim({ { "A", "1" } });
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    dispatch(ws, request("GetSettingsReq", R"({"seq":"3"})"));

    const auto calls = sim.calls("getSettingsValues");
    ASSERT_EQ(calls.size(), 1);
    // Without names, the service is still asked, with an empty list, and the answer carries only
    // seq.
    EXPECT_EQ(calls.first().value("args").toList().value(0).toStringList(), QStringList());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(show(answerAt(spy, 0).payload), R"({"seq":"3"})");
}

TEST_F(Handlers, SetSettingsHandsTheValuesOnInOneCallAndAnswersResultZero)
{
    testutil::PhoneSim sim({ { "A", "0" } });
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    dispatch(ws, request("SetSettingsReq", R"({"seq":"13","values":{"A":"1","B":"2"}})"));

    const auto calls = sim.calls("setSettingsBatch");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().value("args").toList().value(0).toMap(),
        (QVariantMap { { "A", "1" }, { "B", "2" } }));
    // The sim actually stored the value, so the batch reached the service's state.
    EXPECT_EQ(sim.storedSettings().value("B"), QVariant("2"));
    ASSERT_EQ(spy.count(), 1);
    const Answer answer = answerAt(spy, 0);
    EXPECT_EQ(answer.header, "rsp");
    EXPECT_EQ(answer.name, "SetSettingRsp");
    // The JSON decoding drops fields that hold 0. The raw message is parsed here so result 0 can
    // be checked directly.
    SetSettingRsp rsp;
    ASSERT_TRUE(rsp.ParseFromString(answer.bytes));
    EXPECT_EQ(rsp.seq(), "13");
    EXPECT_EQ(rsp.result(), 0);
}

TEST_F(Handlers, SetSettingsWithoutValuesStillCalls)
{
    testutil::PhoneSim sim({});
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    dispatch(ws, request("SetSettingsReq", R"({"seq":"14"})"));

    const auto calls = sim.calls("setSettingsBatch");
    ASSERT_EQ(calls.size(), 1);
    // An empty request still produces one batch call, with an empty map.
    EXPECT_EQ(calls.first().value("args").toList().value(0).toMap(), QVariantMap());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(show(answerAt(spy, 0).payload), R"({"seq":"14"})");
}

// One failure of the settings service, together with the answer the handler must still send.
struct ServiceTrouble
{
    const char* name;
    // These are extra command-line options for the sim.
    std::optional<QStringList> simArgs; // no value: no settings service at all
    const char* type;
    const char* payload;
    const char* answer;
};

void PrintTo(const ServiceTrouble& c, std::ostream* os)
{
    *os << c.name;
}

// In every row the answer holds only seq. A get answer has no values, and a set answer's result of
// 0 is dropped by the JSON decoding.
const ServiceTrouble kTroubles[] = {
    { "get_without_service", std::nullopt, "GetSettingsReq", R"({"seq":"21","names":["A"]})",
        R"({"seq":"21"})" },
    { "get_refused", QStringList { "--fail", "getSettingsValues" }, "GetSettingsReq",
        R"({"seq":"22","names":["A"]})", R"({"seq":"22"})" },
    // The service answers after 7 s; the call gives up after 5 s.
    { "get_timing_out", QStringList { "--delay", "getSettingsValues=7000" }, "GetSettingsReq",
        R"({"seq":"23","names":["A"]})", R"({"seq":"23"})" },
    { "set_without_service", std::nullopt, "SetSettingsReq", R"({"seq":"24","values":{"A":"2"}})",
        R"({"seq":"24"})" },
    { "set_timing_out", QStringList { "--delay", "setSettingsBatch=7000" }, "SetSettingsReq",
        R"({"seq":"25","values":{"A":"2"}})", R"({"seq":"25"})" },
};

class ServiceTroubleTable : public Handlers, public ::testing::WithParamInterface<ServiceTrouble>
{ };

TEST_P(ServiceTroubleTable, StillAnswersWithoutValuesOrWithResultZero)
{
    const ServiceTrouble& c = GetParam();
    std::unique_ptr<testutil::PhoneSim> sim;
    if (c.simArgs) {
        sim = std::make_unique<testutil::PhoneSim>(QVariantMap { { "A", "1" } }, *c.simArgs);
        ASSERT_TRUE(sim->isReady());
    }
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    dispatch(ws, request(c.type, c.payload));

    if (sim) {
        // Even when the service refuses or stalls, it is asked exactly once.
        EXPECT_EQ(sim->calls().size(), 1);
    }
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(answerAt(spy, 0).header, "rsp");
    EXPECT_EQ(show(answerAt(spy, 0).payload), c.answer);
}

// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(Settings, ServiceTroubleTable, ::testing::ValuesIn(kTroubles),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handlers, AnswerThatIsNotUtf8IsSentAndTheLossReported)
{
    // A value longer than 127 bytes needs a two-byte length, which is no UTF-8.
    const QString longValue(200, QChar('x'));
    testutil::PhoneSim sim({ { "Long", longValue } });
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);

    // stderr is captured only around dispatch, so log holds just what this request wrote.
    StderrCapture capture;
    dispatch(ws, request("GetSettingsReq", R"({"seq":"5","names":["Long"]})"));
    const QByteArray log = capture.text();

    // The answer is still sent; the two log checks show the problem was reported.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(log.contains("payload of GetSettingRsp")) << log.toStdString();
    EXPECT_TRUE(log.contains("is not valid UTF-8")) << log.toStdString();
}

// ---- Accepting messages ------------------------------------------------------------------------

TEST_F(Handlers, RequestHandlerTakesTheServerRequestsWhateverEdmEnableSays)
{
    // The result must be the same under both settings. Only the three request names are accepted,
    // the match is case-sensitive, and responses, triggers and the empty name are refused.
    for (const char* edmEnable : { "0", "1" }) {
        setEdmEnable(edmEnable);
        EXPECT_TRUE(ws->canHandle(MsgObj(0, "GetSettingsReq", {}, -1)));
        EXPECT_TRUE(ws->canHandle(MsgObj(0, "SetSettingsReq", {}, -1)));
        EXPECT_TRUE(ws->canHandle(MsgObj(0, "ActionReq", {}, -1)));
        EXPECT_FALSE(ws->canHandle(MsgObj(0, "GetSettingRsp", {}, -1)));
        EXPECT_FALSE(ws->canHandle(MsgObj(0, "StartReportCallInfo", {}, -1)));
        EXPECT_FALSE(ws->canHandle(MsgObj(0, "getsettingsreq", {}, -1)));
        EXPECT_FALSE(ws->canHandle(MsgObj(0, "", {}, -1)));
    }
}

struct EdmEnableCase
{
    const char* name;
    // In the absent case the test does not update EdmEnable at all.
    std::optional<QString> value; // no value: the settings service never gave the key
    bool accepted;
};

void PrintTo(const EdmEnableCase& c, std::ostream* os)
{
    *os << c.name;
}

// Only an empty value, "0", or "false" in any letter case turns triggers off. Any other text, such
// as "yes", turns them on.
const EdmEnableCase kEdmEnableCases[] = {
    { "absent", std::nullopt, false },
    { "empty", QString(""), false },
    { "zero", QString("0"), false },
    { "false", QString("false"), false },
    { "FALSE", QString("FALSE"), false },
    { "one", QString("1"), true },
    { "true", QString("true"), true },
    { "other_text", QString("yes"), true },
};

class EdmEnableTable : public Handlers, public ::testing::WithParamInterface<EdmEnableCase>
{ };

TEST_P(EdmEnableTable, DecidesWhetherTriggersAreTaken)
{
    const EdmEnableCase& c = GetParam();
    if (c.value)
        setEdmEnable(*c.value);
    // Only the known trigger depends on EdmEnable. An unknown trigger and a server request are
    // refused in every case.
    EXPECT_EQ(dbus->canHandle(MsgObj(0, "StartReportCallInfo", {}, -1)), c.accepted);
    EXPECT_FALSE(dbus->canHandle(MsgObj(0, "NoSuchTrigger", {}, -1)));
    EXPECT_FALSE(dbus->canHandle(MsgObj(0, "GetSettingsReq", {}, -1)));
}

INSTANTIATE_TEST_SUITE_P(Triggers, EdmEnableTable, ::testing::ValuesIn(kEdmEnableCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handlers, CallInformationTriggerIsTakenAndSendsNothing)
{
    setEdmEnable("true");
    // The trigger carries an empty string and true as its arguments.
    const MsgObj trigger(0, "StartReportCallInfo", { QString(), true }, -1);
    ASSERT_TRUE(dbus->canHandle(trigger));
    QSignalSpy dbusSpy(dbus, &DbusHandler::sendTextMsg);
    QSignalSpy wsSpy(ws, &WSReqHandler::sendTextMsg);
    QSignalSpy dbusCalls(dbus, &MessageHandler::sendDbus);

    dispatch(dbus, trigger);

    // Handling the trigger sends no text on either handler and makes no D-Bus call.
    EXPECT_EQ(dbusSpy.count(), 0);
    EXPECT_EQ(wsSpy.count(), 0);
    EXPECT_EQ(dbusCalls.count(), 0);
}

TEST_F(Handlers, MessagesOutsideTheTablesAreDropped)
{
    testutil::PhoneSim sim({});
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);
    // A response name and an unknown name both produce no answer and no call to the service.
    dispatch(ws, request("GetSettingRsp", R"({"seq":"1"})"));
    dispatch(ws, MsgObj(0, "Unknown", {}, -1));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(sim.calls().isEmpty());
}

// ---- Relays -----------------------------------------------------------------------------------

struct Relay
{
    // name is also the signal that the action tests invoke on a DoEdmAction.
    const char* name;
    const char* slot;
    const char* signal; // SIGNAL() form
    // withCommand means both the slot and the signal carry a QString command.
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
    // other.slot and c.slot are compared by pointer. That works because c is itself an element of
    // kRelays, so its slot points to the same literal.
    std::vector<std::unique_ptr<QSignalSpy>> others;
    for (const Relay& other : kRelays) {
        if (other.slot != c.slot)
            others.push_back(std::make_unique<QSignalSpy>(ws, other.signal));
    }
    QSignalSpy spy(ws, c.signal);
    const QString command = "ping -c 1 127.0.0.1";
    // invokeMethod looks up the slot by name and returns false if the name or the argument list
    // does not match.
    const bool invoked = c.withCommand
        ? QMetaObject::invokeMethod(ws, c.slot, Qt::DirectConnection, Q_ARG(QString, command))
        : QMetaObject::invokeMethod(ws, c.slot, Qt::DirectConnection);
    ASSERT_TRUE(invoked);
    ASSERT_EQ(spy.count(), 1);
    if (c.withCommand) {
        EXPECT_EQ(spy.first().value(0).toString(), command);
    }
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
    // ORV_SYSROOT must point at a throwaway directory before the action is built.
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    // The action is built as PING_START, yet every relay signal is invoked on it. This shows
    // relayStreams forwards all the stream signals, whatever the action's type.
    DoEdmAction action(EdmActionType::PING_START, QJsonObject());
    ws->relayStreams(&action);
    QSignalSpy spy(ws, c.signal);
    const QString command = "ping  -w 4  127.0.0.1";
    // c.name is invoked as a signal of the action, and spy watches the handler's signal of the
    // same name.
    const bool invoked = c.withCommand
        ? QMetaObject::invokeMethod(&action, c.name, Qt::DirectConnection, Q_ARG(QString, command))
        : QMetaObject::invokeMethod(&action, c.name, Qt::DirectConnection);
    ASSERT_TRUE(invoked);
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
    // The reply can only be valid if the call reached the sim. Here it is filled through the
    // fixture's sendDbus connection to the module.
    ws->onEdmSendDbus("SettingsManager", "getSettingsValues", { QStringList { "A" } }, true, reply);
    const QDBusReply<QVariantMap> values(*reply);
    ASSERT_TRUE(values.isValid()) << values.error().message().toStdString();
    EXPECT_EQ(values.value().value("A"), QVariant("7"));
}

// ---- Action requests ---------------------------------------------------------------------------

struct ActionCase
{
    const char* name;
    const char* request;
    // These are the JSON fields of the decoded ActionRsp. Fields holding 0 are absent, so a
    // missing result means result 0.
    const char* answer; // the decoded ActionRsp, without the fields that hold 0
    int updates; // "updateDmSetting" calls it makes
};
ORV_PRINTS_NAME(ActionCase)

class ActionTable : public Handlers, public ::testing::WithParamInterface<ActionCase>
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first so the bus check and the sendDbus connections are in place.
        Handlers::SetUp();
        qputenv("ORV_SYSROOT", root.path().toUtf8());
    }
    // A fresh directory exists for each test, and ORV_SYSROOT points at it.
    QTemporaryDir root;
};

TEST_P(ActionTable, EveryRequestGetsOneAnswer)
{
    const ActionCase& c = GetParam();
    testutil::PhoneSim sim({});
    ASSERT_TRUE(sim.isReady());
    QSignalSpy spy(ws, &WSReqHandler::sendTextMsg);
    dispatch(ws, request("ActionReq", c.request));
    ASSERT_EQ(spy.count(), 1);
    const Answer answer = answerAt(spy, 0);
    EXPECT_EQ(answer.header, "rsp");
    EXPECT_EQ(answer.name, "ActionRsp");
    EXPECT_EQ(show(answer.payload), c.answer);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return sim.calls("updateDmSetting").size() == c.updates; }, 5000));
    EXPECT_EQ(sim.calls().size(), c.updates);
}

// Types 9 and 17 answer result 1. A missing URL answers result 2, and a request with no type
// counts as a config update, which needs one. A firmware or config update with a URL answers
// result 0 and makes one updateDmSetting call.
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
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    // Debug level and the Qt message handler make the traces reach stderr, where the capture can
    // read them.
    OrvLogger::logger()->installQtMessageHandler();
    QTemporaryDir root;
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    testutil::PhoneSim sim({});
    ASSERT_TRUE(sim.isReady());
    StderrCapture capture;
    // The URL carries a user and password; the log must keep the user and host but show the
    // password as "***".
    dispatch(
        ws, request("ActionReq", R"({"seq":"5","actionType":1,"url":"ftp://fw:pw-in-url-3@h/x"})"));
    const QByteArray log = capture.text();
    EXPECT_TRUE(log.contains("OnMsgActionReq")) << log.toStdString();
    EXPECT_TRUE(log.contains("fw:***@h/x")) << log.toStdString();
    EXPECT_FALSE(log.contains("pw-in-url-3")) << log.toStdString();
}

TEST_F(Handlers, PasswordsNeverReachTheLogAtDebugLevel)
{
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    OrvLogger::logger()->installQtMessageHandler();
    // One secret comes from the service and one from the server, each with a plain value next to
    // it.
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
    // The answer carries the service's password unmasked, because masking applies only to the log.
    EXPECT_EQ(answerAt(spy, 0).payload.value("values").toObject().value(
                  "SIPGroup1AuthenticationPassword"),
        QJsonValue("pw-from-service-9"));
    // The service likewise receives the server's password as it was sent.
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
    // The trace lines for both requests, and for the return, are present. The "***" check shows
    // masking ran, and the last two checks show neither secret was written.
    EXPECT_TRUE(log.contains("OnMsgSetSettingsReq")) << log.toStdString();
    EXPECT_TRUE(log.contains("ret=")) << log.toStdString();
    EXPECT_TRUE(log.contains("***")) << log.toStdString();
    EXPECT_FALSE(log.contains("pw-from-service")) << log.toStdString();
    EXPECT_FALSE(log.contains("pw-from-server")) << log.toStdString();
}

} // namespace
