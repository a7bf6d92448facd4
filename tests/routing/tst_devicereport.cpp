// The device report as the server receives it: DbusHandler's "StartReportPhone" on a private bus
// with the settings service and SIP user agent stand-ins, the reboot log under the test's
// sysroot, and the retry chain of the account query.

#include "routing/devicereport.h"
#include "routing/rebootreasondelivery.h"

#include "handlerfixture.h"
#include "platform/core/shutdown.h"
#include "routing/accountlist.h"
#include "routing/accountmanager.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTest>

#include <optional>

namespace {

using handlertest::answerAt;
using handlertest::json;
using handlertest::show;
using testutil::SipAccounts;

// The identity settings. fwVersion joins version and build with a dot, so "2.4" and "117" give
// "2.4.117".
const QVariantMap kIdentity { { "CurrentEnetcfgMacaddr", "00:1A:2B:3C:4D:5E" },
    { "CurrentPhoneModel", "D-200" }, { "CurrentSoftwareVersion", "2.4" },
    { "CurrentSoftwareBuild", "117" }, { "CurrentFabSerialNumber", "SN0001" } };

// An invalid status leaves "Register status" out of the account, which the report then shows as 3.
QVariantMap account(const QString& user, const QString& server, const QVariant& status = {})
{
    QVariantMap fields { { "Register User Name", user }, { "Register server address", server } };
    if (status.isValid())
        fields.insert("Register status", status);
    return fields;
}

const SipAccounts kTwoAccounts { { "account1", account("1001", "sip1.example", "Registered") },
    { "account2", account("1002", "sip2.example", "Register Fail") } };

// Checks what cannot be fixed in advance (the identifier, the time) and puts placeholders in
// their place, so the rest compares letter for letter.
QJsonObject normalised(QJsonObject report)
{
    // The report's seq must be a 32-bit decimal text identifier. The reboot reason and every
    // reqStatus element must carry the same value.
    const QJsonValue id = report.value("seq");
    EXPECT_TRUE(handlertest::isReportId(id)) << show(report);
    report.insert("seq", "<seq>");
    if (report.contains("rebootReason")) {
        QJsonObject reason = report.value("rebootReason").toObject();
        EXPECT_EQ(reason.value("seq"), id);
        // rebootTime must have the shape yyyy/MM/dd hh:mm:ss:zzz, with milliseconds after the last
        // colon.
        EXPECT_TRUE(QRegularExpression("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3}$")
                        .match(reason.value("rebootTime").toString())
                        .hasMatch())
            << show(reason);
        reason.insert("seq", "<seq>");
        reason.insert("rebootTime", "<time>");
        report.insert("rebootReason", reason);
    }
    QJsonArray states;
    for (const QJsonValue& state : report.value("reqStatus").toArray()) {
        QJsonObject element = state.toObject();
        EXPECT_EQ(element.value("seq"), id);
        element.insert("seq", "<seq>");
        states.append(element);
    }
    // reqStatus is put back only if the report had it, so a report without accounts does not gain
    // an empty array that the absent-member checks would then find.
    if (report.contains("reqStatus"))
        report.insert("reqStatus", states);
    return report;
}

// The tracker state expected for one account index once the report has been made.
struct Tracked
{
    unsigned int index;
    bool registered;
    bool onFailover;
};

// One row of the report table. Only the members named in expect are compared; absent lists the
// members that must not be present.
struct ReportCase
{
    const char* name;
    QVariantMap settings;
    SipAccounts accounts;
    std::optional<QByteArray> rebootLog;
    bool reconnect;
    const char* expect; // members the report holds, as the server decodes it
    QStringList absent; // members it does not hold
    QList<Tracked> tracker;
};
ORV_PRINTS_NAME(ReportCase)

ReportCase ipRow(
    const char* name, const QVariantMap& settings, const char* expect, const QStringList& absent)
{
    // IP rows have no accounts and no reboot log. reconnect is true, and the test marks the reason
    // as already written, so the report carries no rebootReason.
    return { name, settings, {}, std::nullopt, true, expect, absent, {} };
}

ReportCase rebootRow(const char* name, const std::optional<QByteArray>& log, const char* expect)
{
    // The first connection carries the reason, read from the last line of the log. The line is
    // split on colons, and the fourth and fifth parts are trimmed into owner and reason, so "
    // webui " becomes webui. Fewer than five parts, an empty last line, text hidden behind a NUL,
    // or a missing or empty file all give "unknow".
    return { name, {}, {}, log, false, expect, {}, {} };
}

ReportCase accountRow(const char* name, const SipAccounts& accounts, const char* expect,
    const QList<Tracked>& tracker, const QVariantMap& settings = {})
{
    // If the expected report lists reqStatus, nothing is required absent. Otherwise reqStatus
    // itself must be absent.
    const bool listed = QByteArray(expect).contains("reqStatus");
    return { name, settings, accounts, std::nullopt, true, expect,
        listed ? QStringList() : QStringList { "reqStatus" }, tracker };
}

// Both the IPv4 and IPv6 settings are present, so each row shows which of the two sets the report
// picks.
const QVariantMap kIpv4 { { "CurrentEnetcfgIpstack", "IPv4" },
    { "CurrentEnetcfgDhcpMode", "Static" }, { "CurrentEnetcfgIpaddr", "10.0.0.5" },
    { "CurrentEnetcfgSubnet", "255.255.255.0" }, { "CurrentEnetcfgRouter", "10.0.0.1" },
    { "CurrentEnetcfgDns1", "10.0.0.2" }, { "CurrentEnetcfgDns2", "10.0.0.3" },
    { "CurrentEnetcfgIpv6Mode", "Static" }, { "CurrentEnetcfgIpaddr6", "fd00::5" },
    { "CurrentEnetcfgSubnet6", "64" }, { "CurrentEnetcfgRouter6", "fd00::1" },
    { "CurrentEnetcfgDns1v6", "fd00::2" }, { "CurrentEnetcfgDns2v6", "fd00::3" } };

// Starts from kIpv4 and overwrites or adds the given keys.
QVariantMap ipv4With(const QVariantMap& changes)
{
    QVariantMap settings = kIpv4;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        settings.insert(it.key(), it.value());
    return settings;
}

// A static configuration reports mode 1. The DHCP row expects the same object without a mode
// member.
const char kIpv4Static[]
    = R"({"ipv4":{"ip":"10.0.0.5","mode":1,"mask":"255.255.255.0","gateway":"10.0.0.1",)"
      R"("dns1":"10.0.0.2","dns2":"10.0.0.3"}})";
const char kIpv6Static[]
    = R"({"ipv6":{"ip":"fd00::5","mode":1,"mask":"64","gateway":"fd00::1","dns1":"fd00::2",)"
      R"("dns2":"fd00::3"}})";

const ReportCase kReportCases[] = {
    // The active IP configuration: exactly one of ipv4 and ipv6.
    ipRow("ipv4_static_without_vpn_key", kIpv4, kIpv4Static, { "ipv6" }),
    ipRow("ipv4_dhcp", ipv4With({ { "CurrentEnetcfgDhcpMode", "DHCP" } }),
        R"({"ipv4":{"ip":"10.0.0.5","mask":"255.255.255.0","gateway":"10.0.0.1",)"
        R"("dns1":"10.0.0.2","dns2":"10.0.0.3"}})",
        { "ipv6" }),
    ipRow("ipv4_vpn_address_replaces_the_interface",
        ipv4With({ { "CurrentSecucfgVpnIpaddr", "172.16.1.2" } }),
        R"({"ipv4":{"ip":"172.16.1.2","mode":1,"mask":"255.255.255.0","gateway":"10.0.0.1",)"
        R"("dns1":"10.0.0.2","dns2":"10.0.0.3"}})",
        { "ipv6" }),
    ipRow("ipv4_vpn_zero_is_no_vpn", ipv4With({ { "CurrentSecucfgVpnIpaddr", "0.0.0.0" } }),
        kIpv4Static, { "ipv6" }),
    // Mend: an empty VPN setting no longer blanks the address.
    ipRow("ipv4_vpn_empty_is_no_vpn", ipv4With({ { "CurrentSecucfgVpnIpaddr", "" } }), kIpv4Static,
        { "ipv6" }),
    ipRow("stack_ipv6", ipv4With({ { "CurrentEnetcfgIpstack", "IPv6" } }), kIpv6Static, { "ipv4" }),
    ipRow("stack_dual", ipv4With({ { "CurrentEnetcfgIpstack", "IPv4&IPv6" } }), kIpv6Static,
        { "ipv4" }),
    ipRow("stack_lower_case_ipv4", ipv4With({ { "CurrentEnetcfgIpstack", "ipv4" } }), kIpv6Static,
        { "ipv4" }),
    ipRow("stack_empty", ipv4With({ { "CurrentEnetcfgIpstack", "" } }), kIpv6Static, { "ipv4" }),
    ipRow("ipv6_dhcp_without_ipv6_settings", { { "CurrentEnetcfgIpv6Mode", "Auto" } },
        R"({"ipv6":{}})", { "ipv4" }),

    // The reboot reason, on the first connection only.
    rebootRow("reboot_log_five_parts",
        QByteArray("2026/01/02 03:04:05:boot:init\n2026/12/13 10:20:30:  webui : factory reset "
                   "by admin \n"),
        R"({"rebootReason":{"seq":"<seq>","reason":"owner=webui,reason=factory reset by admin",)"
        R"("rebootTime":"<time>"}})"),
    rebootRow("reboot_log_last_line_without_end", QByteArray("a:b:c:d:e\n1:2:3:sipua:crash"),
        R"({"rebootReason":{"seq":"<seq>","reason":"owner=sipua,reason=crash",)"
        R"("rebootTime":"<time>"}})"),
    rebootRow("reboot_log_windows_line_end", QByteArray("1:2:3:sipua:watchdog\r\n"),
        R"({"rebootReason":{"seq":"<seq>","reason":"owner=sipua,reason=watchdog",)"
        R"("rebootTime":"<time>"}})"),
    rebootRow("reboot_log_three_colons", QByteArray("2026/12/13 10:20:30:webui\n"),
        R"({"rebootReason":{"seq":"<seq>","reason":"owner=unknow,reason=unknow",)"
        R"("rebootTime":"<time>"}})"),
    rebootRow("reboot_log_ends_with_an_empty_line", QByteArray("1:2:3:sipua:crash\n\n"),
        R"({"rebootReason":{"seq":"<seq>","reason":"owner=unknow,reason=unknow",)"
        R"("rebootTime":"<time>"}})"),
    rebootRow("reboot_log_text_after_nul_is_ignored", QByteArray("1:2:3:web\0ui:x:y\n", 17),
        R"({"rebootReason":{"seq":"<seq>","reason":"owner=unknow,reason=unknow",)"
        R"("rebootTime":"<time>"}})"),
    rebootRow("reboot_log_missing", std::nullopt,
        R"({"rebootReason":{"seq":"<seq>","reason":"owner=unknow,reason=unknow",)"
        R"("rebootTime":"<time>"}})"),
    rebootRow("reboot_log_empty", QByteArray(),
        R"({"rebootReason":{"seq":"<seq>","reason":"owner=unknow,reason=unknow",)"
        R"("rebootTime":"<time>"}})"),
    { "reconnect_has_no_reboot_reason", {}, {}, QByteArray("1:2:3:sipua:crash\n"), true, "{}",
        { "rebootReason" }, {} },

    // Accounts: the usable ones, in key order, with the tracker updated.
    accountRow("accounts_in_key_order", kTwoAccounts,
        R"({"reqStatus":[{"seq":"<seq>","accountIndex":1,"userName":"1001",)"
        R"("server1Addr":"sip1.example","server2Addr":"sip1b.example"},)"
        R"({"seq":"<seq>","accountIndex":2,"userName":"1002","regStatus":1}]})",
        { { 1, true, false }, { 2, false, false } },
        { { "SIPServer1Address", "sip1.example" },
            { "SIPServer1FailoverAddress", "sip1b.example" } }),
    accountRow("registered_on_the_failover_server",
        { { "line1", account("1001", "sip1b.example", "Registered") } },
        R"({"reqStatus":[{"seq":"<seq>","accountIndex":1,"userName":"1001",)"
        R"("server1Addr":"sip1.example","server2Addr":"sip1b.example"}]})",
        { { 1, true, true } },
        { { "SIPServer1Address", "sip1.example" },
            { "SIPServer1FailoverAddress", "sip1b.example" } }),
    accountRow("key_ending_in_3_register_fail",
        { { "sip-account-3", account("3003", "sip3.example", "Register Fail") } },
        R"({"reqStatus":[{"seq":"<seq>","accountIndex":3,"userName":"3003","regStatus":1}]})",
        { { 3, false, false } }),
    accountRow("registering", { { "a4", account("4004", "sip4.example", "Registering") } },
        R"({"reqStatus":[{"seq":"<seq>","accountIndex":4,"userName":"4004","regStatus":2}]})",
        { { 4, false, false } }),
    accountRow("not_registered", { { "a5", account("5005", "sip5.example", "Not registered") } },
        R"({"reqStatus":[{"seq":"<seq>","accountIndex":5,"userName":"5005","regStatus":3}]})",
        { { 5, false, false } }),
    accountRow("status_missing", { { "a6", account("6006", "sip6.example") } },
        R"({"reqStatus":[{"seq":"<seq>","accountIndex":6,"userName":"6006","regStatus":3}]})",
        { { 6, false, false } }),
    // Mend: an unknown status text is no_reg, not the default success.
    accountRow("status_unknown_text",
        { { "a7", account("7007", "sip7.example", "Unregistering") } },
        R"({"reqStatus":[{"seq":"<seq>","accountIndex":7,"userName":"7007","regStatus":3}]})",
        { { 7, false, false } }),
    accountRow("status_of_another_case",
        { { "a8", account("8008", "sip8.example", "registered") } },
        R"({"reqStatus":[{"seq":"<seq>","accountIndex":8,"userName":"8008","regStatus":3}]})",
        { { 8, false, false } }),
    accountRow("key_without_a_digit_is_index_0", { { "main", account("9009", "sip9.example") } },
        R"({"reqStatus":[{"seq":"<seq>","userName":"9009","regStatus":3}]})", {}),
    accountRow("loopback_server_left_out",
        { { "a1", account("1001", "127.0.0.1", "Registered") },
            { "a2", account("1002", "sip2.example", "Registered") } },
        R"({"reqStatus":[{"seq":"<seq>","accountIndex":2,"userName":"1002"}]})",
        { { 1, false, false }, { 2, true, false } }),
    accountRow("empty_user_left_out",
        { { "a1", account("", "sip1.example", "Registered") },
            { "a2", account("1002", "sip2.example", "Registered") } },
        R"({"reqStatus":[{"seq":"<seq>","accountIndex":2,"userName":"1002"}]})",
        { { 1, false, false }, { 2, true, false } }),
    accountRow("missing_server_left_out",
        { { "a1",
            QVariantMap {
                { "Register User Name", "1001" }, { "Register status", "Registered" } } } },
        "{}", { { 1, false, false } }),
    accountRow("no_usable_account_no_req_status",
        { { "a1", account("1001", "127.0.0.1", "Registered") },
            { "a2", account("", "sip2.example", "Registered") } },
        "{}", { { 1, false, false }, { 2, false, false } }),
    accountRow("no_accounts_no_req_status", {}, "{}", {}),
};

// Fixture for single report tests, with the simulator, the sysroot and the message bus of Reports.
class Report : public handlertest::Reports
{ };

// Fixture for the tests that follow the chain of reposted triggers by hand.
class RetryChain : public handlertest::Reports
{ };

// Fixture for the table-driven report test.
class ReportTable : public handlertest::Reports, public ::testing::WithParamInterface<ReportCase>
{ };

TEST_P(ReportTable, ReportAsTheServerDecodesIt)
{
    const ReportCase& c = GetParam();
    // kIdentity is merged with the row's settings, and the row wins where the two share a key.
    QVariantMap settings = kIdentity;
    for (auto it = c.settings.constBegin(); it != c.settings.constEnd(); ++it)
        settings.insert(it.key(), it.value());
    startSim(settings, c.accounts);
    // A row with no log writes no file, which is how the missing-file case is produced.
    if (c.rebootLog) {
        ASSERT_TRUE(writeRebootLog(*c.rebootLog));
    }
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    // A reconnection whose reason went out on an earlier connection.
    if (c.reconnect)
        RebootReasonDelivery::reportWritten();

    // The simulator answers at once, so no retry is posted and the chain is a single run.
    EXPECT_EQ(runTrigger(reportTrigger(c.reconnect)), 1);

    ASSERT_EQ(spy.count(), 1);
    const handlertest::Answer sent = answerAt(spy, 0);
    EXPECT_EQ(sent.header, "req");
    EXPECT_EQ(sent.name, "ReportPhoneReq");
    const QJsonObject report = normalised(sent.payload);
    const QJsonObject expect = json(c.expect);
    // Each expected member is shown as a one-member object, so a failure names the member that
    // differs.
    for (auto it = expect.constBegin(); it != expect.constEnd(); ++it)
        EXPECT_EQ(
            show({ { it.key(), report.value(it.key()) } }), show({ { it.key(), it.value() } }));
    for (const QString& member : c.absent)
        EXPECT_FALSE(report.contains(member)) << member.toStdString() << " in " << show(report);
    // Exactly one of ipv4 and ipv6 must be present.
    EXPECT_NE(report.contains("ipv4"), report.contains("ipv6")) << show(report);

    AccountManager* tracker = factory::getInstance<AccountManager>();
    for (const Tracked& t : c.tracker) {
        EXPECT_EQ(tracker->isRegistered(t.index), t.registered) << "account " << t.index;
        EXPECT_FALSE(tracker->isReported(t.index)) << "the device report sets no reported flag";
        // This probe changes the tracker state, so it runs last, after the reads above.
        if (t.registered) {
            // Only the server the account is registered with holds it registered.
            EXPECT_FALSE(tracker->setRegState(t.index, false, !t.onFailover));
            // For an account on the failover server, setRegState(1, false, false) returns false.
            // setRegState(1, false, true) then returns true, because the last server holding the
            // account has gone.
            EXPECT_TRUE(tracker->setRegState(t.index, false, t.onFailover));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceReport, ReportTable, ::testing::ValuesIn(kReportCases),
    [](const auto& info) { return std::string(info.param.name); });

// The complete report, compared after normalising. With no IP settings and an empty stack the
// report holds "ipv6":{}. The two accounts are listed in key order.
TEST_F(Report, DeviceReportCarriesTheIdentityLetterForLetter)
{
    startSim(kIdentity, kTwoAccounts);
    ASSERT_TRUE(writeRebootLog("1:2:3:sipua:crash\n"));
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    // before and after bracket the moment the report is made, and the reboot time must fall
    // between them.
    const QDateTime before = QDateTime::currentDateTimeUtc();

    runTrigger(reportTrigger(false));

    const QDateTime after = QDateTime::currentDateTimeUtc();
    ASSERT_EQ(spy.count(), 1);
    const QJsonObject report = answerAt(spy, 0).payload;
    EXPECT_EQ(show(normalised(report)),
        show(json(R"({"seq":"<seq>","mac":"00:1A:2B:3C:4D:5E","phoneMode":"D-200",)"
                  R"("fwVersion":"2.4.117","serialNumber":"SN0001","ipv6":{},"capacities":"1007",)"
                  R"("rebootReason":{"seq":"<seq>","reason":"owner=sipua,reason=crash",)"
                  R"("rebootTime":"<time>"},"reqStatus":[{"seq":"<seq>","accountIndex":1,)"
                  R"("userName":"1001"},{"seq":"<seq>","accountIndex":2,"userName":"1002",)"
                  R"("regStatus":1}]})")));
    // The time of the report, in UTC.
    const QDateTime sent = QDateTime::fromString(
        report.value("rebootReason").toObject().value("rebootTime").toString(),
        "yyyy/MM/dd hh:mm:ss:zzz");
    ASSERT_TRUE(sent.isValid());
    // The parsed time carries no zone, so it is taken as UTC and must lie between 0 and
    // before.msecsTo(after) milliseconds after before.
    const QDateTime sentUtc(sent.date(), sent.time(), Qt::UTC);
    EXPECT_LE(before.msecsTo(sentUtc), before.msecsTo(after));
    EXPECT_GE(before.msecsTo(sentUtc), 0);
}

// Empty version and build joined by the dot give ".".
TEST_F(Report, FirmwareVersionOfEmptySettingsIsAFullStop)
{
    startSim({}, {});
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    runTrigger(reportTrigger(true));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(answerAt(spy, 0).payload.value("fwVersion"), QJsonValue("."));
}

// The second report queries the simulator again and sees only account5. It has no rebootReason,
// because reportWritten was called in between.
TEST_F(Report, EachReportReadsTheAccountsAndSettingsOfItsMoment)
{
    startSim(kIdentity, kTwoAccounts);
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    runTrigger(reportTrigger(false));
    RebootReasonDelivery::reportWritten();
    ASSERT_TRUE(
        sim->setAccounts({ { "account5", account("5005", "sip5.example", "Registering") } }));
    runTrigger(reportTrigger(true));

    ASSERT_EQ(spy.count(), 2);
    const QJsonObject first = answerAt(spy, 0).payload;
    const QJsonObject second = normalised(answerAt(spy, 1).payload);
    EXPECT_EQ(first.value("reqStatus").toArray().size(), 2);
    EXPECT_EQ(show({ { "reqStatus", second.value("reqStatus") } }),
        show(json(R"({"reqStatus":[{"seq":"<seq>","accountIndex":5,"userName":"5005",)"
                  R"("regStatus":2}]})")));
    EXPECT_FALSE(second.contains("rebootReason"));
    EXPECT_EQ(sim->calls("getMultiAccountRegInfo").size(), 2);
}

// Keys acc000 onward are zero-padded to three digits, so their key order matches their numeric
// order. The list is cut to kMaxAccounts and the limit is logged once per report.
TEST_F(Report, TooManyAccountsAreCutToTheBoundAndSaidOnce)
{
    SipAccounts many;
    for (int i = 0; i < AccountList::kMaxAccounts + 8; ++i)
        many.insert(QString("acc%1").arg(i, 3, 10, QChar('0')), account("u", "sip.example"));
    startSim(kIdentity, many);
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);

    testutil::StderrCapture capture;
    runTrigger(reportTrigger(true));
    const QByteArray log = capture.text();

    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(
        answerAt(spy, 0).payload.value("reqStatus").toArray().size(), AccountList::kMaxAccounts);
    EXPECT_EQ(log.count("only the first 32 are used"), 1) << log.toStdString();
}

// Eight MiB of filler comes before the last line, and the reason is still taken from that last
// line.
TEST_F(Report, HugeRebootLogIsReadFromItsEnd)
{
    startSim(kIdentity, {});
    QByteArray log(8 * 1024 * 1024, 'x');
    log += "\n2026/12/13 10:20:30:webui:reboot by admin\n";
    ASSERT_TRUE(writeRebootLog(log));
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);

    runTrigger(reportTrigger(false));

    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(answerAt(spy, 0).payload.value("rebootReason").toObject().value("reason"),
        QJsonValue("owner=webui,reason=reboot by admin"));
}

// With EdmEnable at 0, both report triggers are refused, but the server's GetAccountRegStatusReq
// is still accepted by the request handler.
TEST_F(Report, NoReportWhileDeviceManagementIsOff)
{
    startSim(kIdentity, kTwoAccounts);
    factory::getInstance<ConfigMgr>()->update({ Setting("EdmEnable", Value("0")) });
    EXPECT_FALSE(dbus->canHandle(reportTrigger(false)));
    EXPECT_FALSE(dbus->canHandle(MsgObj(0, "StartReportRegStatus", { 0, 0, true }, -1)));
    EXPECT_TRUE(ws->canHandle(MsgObj(0, "GetAccountRegStatusReq", {}, -1)));
}

// ---- The retry chain of the account query ------------------------------------------------------

struct RetryCase
{
    const char* name;
    QStringList simArgs;
    int queries; // account queries, one per trigger run
    bool withAccounts; // the one report lists the accounts
};
ORV_PRINTS_NAME(RetryCase)

RetryCase failing(const char* name, int calls, int queries, bool withAccounts)
{
    // The simulator returns an illegal reply for the first calls queries and answers normally
    // after that.
    return { name, { "--illegal-first", QString::number(calls) }, queries, withAccounts };
}

// Zero failures take one query and two take three. Three failures take four, three retries after
// the first, and the fourth still gets the accounts. A simulator that always fails is queried four
// times and the report goes out without reqStatus.
const RetryCase kRetryCases[] = {
    failing("sipua_fails_0", 0, 1, true),
    failing("sipua_fails_2", 2, 3, true),
    failing("sipua_fails_3", 3, 4, true),
    failing("sipua_always_illegal", 1000, 4, false),
    { "sipua_always_error", { "--fail", "getMultiAccountRegInfo" }, 4, false },
};

class RetryTable : public handlertest::Reports, public ::testing::WithParamInterface<RetryCase>
{ };

TEST_P(RetryTable, QueriesASecondApartThenOneReport)
{
    const RetryCase& c = GetParam();
    startSim(kIdentity, kTwoAccounts, c.simArgs);
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);

    testutil::StderrCapture capture;
    // Each retry is a reposted trigger that makes one query, so the number of runs equals the
    // number of queries.
    EXPECT_EQ(runTrigger(reportTrigger(false)), c.queries);
    const QByteArray log = capture.text();

    EXPECT_EQ(sim->calls("getMultiAccountRegInfo").size(), c.queries);
    // Each failed query logs one line. For "sipua_fails_3", 4 queries with 3 failures gives 3
    // lines. For "sipua_always_illegal", all 4 failed gives 4 lines.
    EXPECT_EQ(log.count("OnMsgStartReportPhone sipua reply error"), c.queries - 1 + !c.withAccounts)
        << log.toStdString();
    // The pause before each retry, from the stand-in's clock: about a second, never less.
    for (qint64 gap : sim->spacing("getMultiAccountRegInfo")) {
        EXPECT_GE(gap, 990);
        EXPECT_LT(gap, 2500);
    }
    ASSERT_EQ(spy.count(), 1);
    const QJsonObject report = answerAt(spy, 0).payload;
    EXPECT_EQ(report.contains("reqStatus"), c.withAccounts) << show(report);
    // The trigger has reconnect false and so does its retry, which is why the reason survives the
    // retries.
    EXPECT_TRUE(report.contains("rebootReason")) << "a retry keeps the reconnect flag";
}

INSTANTIATE_TEST_SUITE_P(DeviceReport, RetryTable, ::testing::ValuesIn(kRetryCases),
    [](const auto& info) { return std::string(info.param.name); });

// The reason is already written, and the trigger reconnects. After one failure the second run
// makes the report, and it still carries no reason.
TEST_F(RetryChain, RetryKeepsTheReconnectFlag)
{
    startSim(kIdentity, kTwoAccounts, { "--illegal-first", "1" });
    RebootReasonDelivery::reportWritten();
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    EXPECT_EQ(runTrigger(reportTrigger(true)), 2);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_FALSE(answerAt(spy, 0).payload.contains("rebootReason"));
}

// The reason of the reboot goes out once per process: a reconnection's report carries it too
// while no report with it has been written (the first one was lost with its connection).
TEST_F(Report, ReasonRidesEveryReportUntilOneIsWritten)
{
    startSim(kIdentity, kTwoAccounts);
    ASSERT_TRUE(writeRebootLog("2026/12/13 10:20:30:webui:reboot by admin\n"));
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    runTrigger(reportTrigger(false));
    runTrigger(reportTrigger(true));
    RebootReasonDelivery::reportWritten();
    runTrigger(reportTrigger(true));
    ASSERT_EQ(spy.count(), 3);
    EXPECT_TRUE(answerAt(spy, 0).payload.contains("rebootReason"));
    EXPECT_EQ(answerAt(spy, 1).payload.value("rebootReason").toObject().value("reason"),
        QJsonValue("owner=webui,reason=reboot by admin"));
    EXPECT_FALSE(answerAt(spy, 2).payload.contains("rebootReason"));
}

// What a handler posts in its turn belongs to the connection of the message it handles: a retry
// of connection 7's report is for connection 7, and is never sent on a later one.
TEST_F(RetryChain, RetryBelongsToTheConnectionOfItsTrigger)
{
    // Dispatched by hand rather than through runTrigger, so that the posted retry can be inspected
    // before it runs.
    startSim(kIdentity, kTwoAccounts, { "--illegal-first", "1" });
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    MsgObj trigger = reportTrigger(false);
    trigger.connection = 7;
    dispatch(dbus, std::move(trigger));
    MsgObj retry;
    ASSERT_EQ(factory::getInstance<MsgFactory>()->recieveMsg(retry, MsgBusMgr::kInner, 0), 1);
    EXPECT_EQ(retry.name, "StartReportPhone");
    EXPECT_EQ(retry.connection, 7u);
    dispatch(dbus, std::move(retry));
    ASSERT_EQ(spy.count(), 1);
    // The fourth argument of sendTextMsg is the connection the report is sent on.
    EXPECT_EQ(spy.at(0).at(3).toULongLong(), 7u);
}

// A retry that the full bus of triggers cannot take is not lost: the handler asks again itself.
TEST_F(RetryChain, RetryThatCannotBePostedIsMadeInPlace)
{
    // Two illegal replies, so the handler needs two retries, and neither can be posted once the
    // inner bus is full.
    startSim(kIdentity, kTwoAccounts, { "--illegal-first", "2" });
    MsgFactory* messages = factory::getInstance<MsgFactory>();
    int filler = 0;
    // The filling stops at the first send that is not queued. The ASSERT_GT below shows the bus
    // took messages, so it is full rather than refusing them all.
    while (messages->sendMsg(MsgObj(0, "Filler", {}, -1), MsgBusMgr::kInner) == MsgFactory::kQueued)
        ++filler;
    ASSERT_GT(filler, 0);
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    testutil::StderrCapture log;
    dispatch(dbus, reportTrigger(false));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(answerAt(spy, 0).payload.value("reqStatus").toArray().size(), 2);
    // Three queries made in place on one dispatch, and exactly one report.
    EXPECT_EQ(sim->calls("getMultiAccountRegInfo").size(), 3);
    EXPECT_TRUE(log.text().contains("the retry of the device report could not be posted"))
        << log.text().constData();
}

// The pause before a retry ends with the agent's stop: no report, and no trigger posted again.
TEST_F(RetryChain, StopOfTheProcessEndsTheChain)
{
    startSim(kIdentity, kTwoAccounts, { "--fail", "getMultiAccountRegInfo" });
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    // The report runs on another thread so that this thread can wait for the first query and then
    // request the stop during the pause.
    std::thread reader([&] { dispatch(dbus, reportTrigger(false)); });
    const bool asked
        = QTest::qWaitFor([&] { return sim->calls("getMultiAccountRegInfo").size() == 1; }, 5000);
    Shutdown::request();
    reader.join();
    ASSERT_TRUE(asked);
    MsgObj next;
    // A return of 0 with timeout 0 means no retry was posted on the inner bus.
    EXPECT_EQ(factory::getInstance<MsgFactory>()->recieveMsg(next, MsgBusMgr::kInner, 0), 0);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(sim->calls("getMultiAccountRegInfo").size(), 1);
}

// Mend: retries spent by an earlier report do not count against a later one.
TEST_F(RetryChain, LaterReportGetsItsOwnThreeRetries)
{
    // Two illegal replies, so the first report takes three runs.
    startSim(kIdentity, kTwoAccounts, { "--illegal-first", "2" });
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    EXPECT_EQ(runTrigger(reportTrigger(false)), 3);

    // The user agent now fails three times more, then answers again.
    ASSERT_TRUE(sim->setAccounts({ { "IllegalAccount", QVariantMap() } }));
    // The loop runs the chain by hand so that good accounts can be restored in the middle of it.
    int runs = 0;
    MsgObj next = reportTrigger(true);
    do {
        dispatch(dbus, std::move(next));
        // Restored after the third run, so the fourth run, the report's last retry, gets a good
        // reply. The first report's three queries plus these four make seven.
        if (++runs == 3) {
            ASSERT_TRUE(sim->setAccounts(kTwoAccounts));
        }
    } while (factory::getInstance<MsgFactory>()->recieveMsg(next, MsgBusMgr::kInner, 0) == 1);

    EXPECT_EQ(runs, 4);
    EXPECT_EQ(sim->calls("getMultiAccountRegInfo").size(), 7);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(answerAt(spy, 0).payload.value("reqStatus").toArray().size(), 2);
    EXPECT_EQ(answerAt(spy, 1).payload.value("reqStatus").toArray().size(), 2);
}

// Mend: two reports whose retries interleave on the bus each keep their own count.
TEST_F(RetryChain, InterleavedReportsNeverShareACount)
{
    // The first three queries fail, whichever report makes them.
    startSim(kIdentity, kTwoAccounts, { "--illegal-first", "3" });
    QSignalSpy spy(dbus, &DbusHandler::sendTextMsg);
    MsgFactory* messages = factory::getInstance<MsgFactory>();
    // The empty bus name puts both triggers where the loop below reads them from kInner.
    ASSERT_EQ(messages->sendMsg(reportTrigger(false), ""), 0);
    ASSERT_EQ(messages->sendMsg(reportTrigger(true), ""), 0);

    MsgObj next;
    int runs = 0;
    while (messages->recieveMsg(next, MsgBusMgr::kInner, 0) == 1) {
        dispatch(dbus, std::move(next));
        ++runs;
    }

    // Five runs in all: three failed queries and one good query for each of the two reports.
    EXPECT_EQ(runs, 5);
    ASSERT_EQ(spy.count(), 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(answerAt(spy, i).payload.value("reqStatus").toArray().size(), 2)
            << show(answerAt(spy, i).payload);
}

} // namespace
