// Registration reports: sequences of platform events as DbusHandler's "StartReportRegStatus"
// takes them, the account tracker deciding what reaches the server, settings changes clearing
// an account's reported flag, and events without a usable account index.

#include "routing/regstatusreport.h"

#include "handlerfixture.h"
#include "routing/accountmanager.h"

#include <limits>

namespace {

using handlertest::answerAt;
using handlertest::json;
using handlertest::show;

// Account 1 has a primary and a failover server; account 2 has only a primary, so its report
// carries no server2Addr.
const QVariantMap kSettings { { "SIPGroup1DeviceUri", "1001" },
    { "SIPServer1Address", "sip1.example" }, { "SIPServer1FailoverAddress", "sip1b.example" },
    { "SIPGroup2DeviceUri", "1002" }, { "SIPServer2Address", "sip2.example" } };

// One step of a sequence: either a StartReportRegStatus event or a settings change, with what it
// must send and log.
struct Step
{
    QVariantList event; // empty: a settings change of `key`
    QString key;
    // The pair holds the accountIndex and regStatus of the report the step must send; nullopt
    // means the step sends nothing.
    std::optional<std::pair<int, int>> report; // accountIndex, regStatus
    const char* log = nullptr; // a line the step writes
};

// The arguments are the account index, the server index and the registered flag. The expected
// accountIndex is the event's index plus one, and registered true gives regStatus 0 while false
// gives 3.
Step event(const QVariantList& args, int accountIndex, int regStatus)
{
    return { args, {}, std::make_pair(accountIndex, regStatus) };
}

// A step that must send nothing; when log is given, that text must appear exactly once in what the
// step writes to stderr.
Step nothing(const QVariantList& args, const char* log = nullptr)
{
    return { args, {}, std::nullopt, log };
}

// A step that changes the setting key instead of sending an event.
Step change(const QString& key)
{
    return { {}, key, std::nullopt };
}

struct SequenceCase
{
    const char* name;
    QList<Step> steps;
};
ORV_PRINTS_NAME(SequenceCase)

const char kNotChanged[] = "OnMsgStartReportRegStatus:recieve:state:1,server:0, account state not "
                           "changed for account:1, no need to report.";
const char kNoIndex[] = "event without a usable account_index";

// An account counts as registered while either of its servers is: in
// server_change_clears_the_reported_flag the failover is up, so a primary-down event after the
// flag is cleared is still reported with regStatus 0 and repeating it sends nothing. Odd server
// indices are the failover, except -1, which is the primary. Index 8 is reported every time, index
// 12 always with regStatus 3, and index -1 as account 0. Every account index that is text, a
// fraction, a bool or int's maximum or above is refused, and a refused event leaves the next one
// free to be reported.
const SequenceCase kSequences[] = {
    { "same_event_twice", { event({ 0, 0, true }, 1, 0), nothing({ 0, 0, true }, kNotChanged) } },
    { "goes_down_and_up",
        { event({ 0, 0, true }, 1, 0), event({ 0, 0, false }, 1, 3),
            event({ 0, 0, true }, 1, 0) } },
    { "first_event_unregistered_is_reported",
        { event({ 1, 0, false }, 2, 3), nothing({ 1, 0, false }) } },
    { "failover_down_while_primary_up", { event({ 0, 0, true }, 1, 0), nothing({ 0, 1, false }) } },
    { "primary_down_after_failover_up", { event({ 0, 1, true }, 1, 0), nothing({ 0, 0, false }) } },
    { "odd_servers_are_the_failover",
        { event({ 0, 3, true }, 1, 0), event({ 0, 1, false }, 1, 3) } },
    { "negative_odd_server_is_the_primary",
        { event({ 0, -1, true }, 1, 0), event({ 0, 0, false }, 1, 3) } },
    { "server_change_clears_the_reported_flag",
        { event({ 0, 1, true }, 1, 0), change("SIPServer1Address"), event({ 0, 0, false }, 1, 0),
            nothing({ 0, 0, false }) } },
    { "failover_address_change_clears_it",
        { event({ 0, 0, true }, 1, 0), change("SIPServer1FailoverAddress"),
            event({ 0, 0, true }, 1, 0) } },
    { "device_uri_change_clears_it",
        { event({ 0, 0, true }, 1, 0), change("SIPGroup1DeviceUri"),
            event({ 0, 0, true }, 1, 0) } },
    { "authentication_name_change_does_not",
        { event({ 0, 0, true }, 1, 0), change("SIPGroup1AuthenticationName"),
            nothing({ 0, 0, true }) } },
    { "other_accounts_change_does_not",
        { event({ 0, 0, true }, 1, 0), change("SIPServer2Address"), nothing({ 0, 0, true }) } },
    { "account_9_has_no_reported_flag",
        { event({ 8, 0, true }, 9, 0), event({ 8, 0, true }, 9, 0) } },
    { "account_13_is_not_tracked",
        { event({ 12, 0, true }, 13, 3), event({ 12, 0, true }, 13, 3) } },
    { "index_minus_one_is_account_0",
        { event({ -1, 0, true }, 0, 3), event({ -1, 0, true }, 0, 3) } },
    { "unsigned_and_wide_integers",
        { event({ 1u, 0u, true }, 2, 0), event({ qlonglong(0), qlonglong(0), true }, 1, 0),
            event({ quint8(2), 0, true }, 3, 0) } },
    { "missing_status_reads_false", { event({ 0, 0 }, 1, 3) } },
    { "missing_server_reads_primary",
        { event({ 0, QVariant(), true }, 1, 0), event({ 0, 0, false }, 1, 3) } },
    // Mend: an event without a usable account index reaches nobody and changes nothing.
    { "account_index_missing",
        { nothing({ QVariant(), 0, true }, kNoIndex), event({ 0, 0, true }, 1, 0) } },
    { "account_index_text", { nothing({ "0", 0, true }, kNoIndex), event({ 0, 0, true }, 1, 0) } },
    { "account_index_fraction", { nothing({ 0.0, 0, true }, kNoIndex) } },
    { "account_index_bool", { nothing({ true, 0, true }, kNoIndex) } },
    { "account_index_beyond_int32",
        { nothing({ qlonglong(1) << 40, 0, true }, kNoIndex),
            nothing({ std::numeric_limits<int>::max(), 0, true }, kNoIndex),
            nothing({ std::numeric_limits<qulonglong>::max(), 0, true }, kNoIndex) } },
    { "no_arguments", { nothing({}, kNoIndex) } },
};

// Each case starts with no account reported; SetUp adds the connection that lets settings changes
// reach the account tracker.
class SequenceTable : public handlertest::Reports,
                      public ::testing::WithParamInterface<SequenceCase>
{
protected:
    void SetUp() override
    {
        handlertest::Reports::SetUp();
        // As the module connects them.
        QObject::connect(factory::getInstance<ConfigMgr>(), &ConfigMgr::settingValueChanged,
            factory::getInstance<AccountManager>(), &AccountManager::onSettingsChanged);
    }
};

TEST_P(SequenceTable, SendsWhatChangedOrWasNeverReported)
{
    startSim(kSettings, {});
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    int sent = 0;
    // Counts the changes so that each update writes a distinct value, "changed-1", then
    // "changed-2".
    int changes = 0;
    for (const Step& step : GetParam().steps) {
        if (step.event.isEmpty() && !step.key.isEmpty()) {
            factory::getInstance<ConfigMgr>()->update(
                { Setting(step.key, Value(QString("changed-%1").arg(++changes))) });
            continue;
        }
        // Found by pointer difference, which holds because the loop walks the list's own elements
        // by reference.
        const int stepIndex = int(&step - &GetParam().steps.front());
        SCOPED_TRACE("step " + std::to_string(stepIndex));
        // A new capture for each step, so a log line is counted only for the step that wrote it.
        testutil::StderrCapture capture;
        runTrigger(MsgObj(0, "StartReportRegStatus", step.event, -1));
        const QByteArray log = capture.text();
        if (step.log) {
            EXPECT_EQ(log.count(step.log), 1) << log.toStdString();
        }
        if (!step.report) {
            // sent counts only the reports expected so far, so a step without a report must leave
            // the spy's count where it was.
            EXPECT_EQ(spy.count(), sent);
            continue;
        }
        // An assertion, so that answerAt is never asked for a message that was not sent.
        ASSERT_EQ(spy.count(), ++sent);
        const handlertest::Answer report = answerAt(spy, sent - 1);
        EXPECT_EQ(report.header, "req");
        EXPECT_EQ(report.name, "ReportRegStatusReq");
        EXPECT_TRUE(handlertest::isReportId(report.payload.value("seq")));
        EXPECT_EQ(report.payload.value("accountIndex").toInt(), step.report->first);
        EXPECT_EQ(report.payload.value("regStatus").toInt(), step.report->second);
    }
}

INSTANTIATE_TEST_SUITE_P(RegStatusReport, SequenceTable, ::testing::ValuesIn(kSequences),
    [](const auto& info) { return std::string(info.param.name); });

class RegStatus : public handlertest::Reports
{ };

// The user name is the account's configured device URI, with its servers from the settings.
TEST_F(RegStatus, ReportHoldsTheSixMembersLetterForLetter)
{
    startSim(kSettings, {});
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    // Server 1 is account 1's failover; the second event is account 2's primary going down.
    runTrigger(MsgObj(0, "StartReportRegStatus", { 0, 1, true }, -1));
    runTrigger(MsgObj(0, "StartReportRegStatus", { 1, 0, false }, -1));

    ASSERT_EQ(spy.count(), 2);
    QJsonObject first = answerAt(spy, 0).payload;
    QJsonObject second = answerAt(spy, 1).payload;
    EXPECT_TRUE(handlertest::isReportId(first.value("seq")));
    EXPECT_TRUE(handlertest::isReportId(second.value("seq")));
    // seq differs with each report, so it is checked first and then replaced, leaving the rest to
    // be compared whole.
    first.insert("seq", "<seq>");
    second.insert("seq", "<seq>");
    // regStatus success is the default value, which the wire leaves out.
    EXPECT_EQ(show(first),
        show(json(R"({"seq":"<seq>","accountIndex":1,"userName":"1001",)"
                  R"("server1Addr":"sip1.example","server2Addr":"sip1b.example"})")));
    // Account 2 has no failover address, so server2Addr is absent, while regStatus 3 is not the
    // default and so appears.
    EXPECT_EQ(show(second),
        show(json(R"({"seq":"<seq>","accountIndex":2,"regStatus":3,"userName":"1002",)"
                  R"("server1Addr":"sip2.example"})")));
}

TEST_F(RegStatus, EventIsReadWithoutTheUserAgent)
{
    startSim(kSettings, {});
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    runTrigger(MsgObj(0, "StartReportRegStatus", { 0, 0, true }, -1));
    EXPECT_EQ(spy.count(), 1);
    // The report is built from the event and the settings alone, with no call for the user agent's
    // registration info.
    EXPECT_TRUE(sim->calls("getMultiAccountRegInfo").isEmpty());
}

// The event reported in the device report's wake: the device report records states but sets no
// reported flag, so the first event of each account is still reported.
TEST_F(RegStatus, DeviceReportLeavesTheFirstEventToBeReported)
{
    // The user agent shows account 1 registered, the same state that the later events carry.
    startSim(kSettings,
        { { "account1",
            { { "Register User Name", "1001" }, { "Register server address", "sip1.example" },
                { "Register status", "Registered" } } } });
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    runTrigger(reportTrigger(false));
    runTrigger(MsgObj(0, "StartReportRegStatus", { 0, 0, true }, -1));
    runTrigger(MsgObj(0, "StartReportRegStatus", { 0, 0, true }, -1));

    // Only the first of the two equal events is reported; the second finds the account already
    // reported.
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(answerAt(spy, 0).name, "ReportPhoneReq");
    EXPECT_EQ(answerAt(spy, 1).name, "ReportRegStatusReq");
    EXPECT_EQ(answerAt(spy, 1).payload.value("accountIndex").toInt(), 1);
}

} // namespace
