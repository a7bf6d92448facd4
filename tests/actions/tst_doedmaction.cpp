#include "actions/doedmaction.h"

#include "actions/edmactionhelper.h"
#include "actions/producedfiles.h"
#include "platform/bus/orvmodule.h"
#include "platform/config/autoinitconfig.h"
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "privatebus.h"
#include "testutil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The agent's key tables register these; this test stands in for them.
const AutoInitConfig keys(
    { { "CurrentEnetcfgMacaddr", {} }, { "CurrentEnetcfgIpstack", {} }, { "DeviceLogLevel", {} } });

const char kUploadUrl[] = "http://127.0.0.1:1/up";

using testutil::json;
using testutil::show;

// ---- Validation --------------------------------------------------------------------------------

struct ValidationCase
{
    const char* name;
    int type;
    const char* request;
    int code; // 0: passes
};
ORV_PRINTS_NAME(ValidationCase)

ValidationCase passes(const char* name, int type, const char* request)
{
    return { name, type, request, 0 };
}

ValidationCase refused(const char* name, int type, const char* request, int code)
{
    return { name, type, request, code };
}

// Action objects read the command table, which must come from a temp sysroot, never the
// machine's own files.
class Frame : public ::testing::Test
{
protected:
    void SetUp() override { qputenv("ORV_SYSROOT", root.path().toUtf8()); }
    QTemporaryDir root;
};

class Validation : public Frame, public ::testing::WithParamInterface<ValidationCase>
{ };

TEST_P(Validation, DecidesWhetherTheActionRuns)
{
    const ValidationCase& c = GetParam();
    DoEdmAction action(EdmActionType(c.type), json(c.request));
    EXPECT_EQ(action.validate(), c.code == 0);
    EXPECT_EQ(action.lastErrCode(), c.code);
}

const ValidationCase kValidationCases[] = {
    refused("config_export_has_no_entry", 9, R"({"seq":"9","actionType":9})", 1),
    refused("type_17", 17, R"({"seq":"1"})", 1),
    refused("type_minus_1", -1, R"({"seq":"1"})", 1),
    passes("reboot_without_seq", 2, "{}"),
    passes("reset_without_anything", 3, "{}"),
    passes("capture", 4, R"({"seq":"1","url":"http://10.0.0.2/up"})"),
    passes("capture_bare_host", 4, R"({"seq":"1","url":"10.0.0.1"})"),
    passes("capture_seq_of_any_value", 4, R"({"seq":"","url":"http://h"})"),
    refused("capture_without_url", 4, R"({"seq":"1"})", 2),
    refused("capture_empty_url", 4, R"({"seq":"1","url":""})", 2),
    refused("capture_invalid_url", 4, R"({"seq":"1","url":"http://[::1"})", 2),
    refused("capture_without_seq", 4, R"({"url":"http://h"})", 2),
    refused("log_export_without_url", 7, R"({"seq":"1"})", 2),
    passes("log_export", 7, R"({"seq":"1","url":"ftp://u:p@h/logs"})"),
    passes("config_update", 0, R"({"seq":"1","url":"http://h/cfg"})"),
    refused("config_update_without_seq", 0, R"({"url":"http://h/cfg"})", 2),
    refused("firmware_update_without_seq", 1, R"({"url":"http://h/fw"})", 2),
    refused("firmware_update_without_url", 1, R"({"seq":"1"})", 2),
    passes("status", 12, R"({"seq":"1","url":"http://h","sysType":[0]})"),
    passes("status_url_not_parsed", 12, R"({"seq":"1","url":"http://[::1","sysType":[3]})"),
    refused("status_without_sys_type", 12, R"({"seq":"1","url":"http://h"})", 2),
    refused("status_empty_sys_type", 12, R"({"seq":"1","url":"http://h","sysType":[]})", 2),
    refused("status_sys_type_not_a_list", 12, R"({"seq":"1","url":"http://h","sysType":3})", 2),
    refused("status_without_url", 12, R"({"seq":"1","sysType":[0]})", 2),
    refused("status_without_seq", 12, R"({"url":"http://h","sysType":[0]})", 2),
};
INSTANTIATE_TEST_SUITE_P(Requests, Validation, ::testing::ValuesIn(kValidationCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Frame, ActionTableHoldsEveryTypeButTheConfigurationExport)
{
    std::map<int, bool> entries; // type -> has a validator
    for (const auto& [type, entry] : DoEdmAction::_action) {
        entries[int(type)] = bool(entry.first);
        EXPECT_TRUE(entry.second) << int(type);
    }
    const std::map<int, bool> expected { { 0, true }, { 1, true }, { 2, false }, { 3, false },
        { 4, true }, { 5, false }, { 6, false }, { 7, true }, { 8, true }, { 10, true },
        { 11, false }, { 12, true }, { 13, true }, { 14, false }, { 15, true }, { 16, false } };
    EXPECT_EQ(entries, expected);
}

// ---- Diagnostic streams: what is handed to the connection ------------------------------------

struct StreamCase
{
    const char* name;
    int type;
    const char* ipstack; // "CurrentEnetcfgIpstack"; null: absent
    std::string request;
    int result;
    std::string handedOver; // "signal:argument", or "" when nothing is
};
ORV_PRINTS_NAME(StreamCase)

class Streams : public Frame, public ::testing::WithParamInterface<StreamCase>
{
protected:
    // The signals the action emitted, as "name:argument".
    static QStringList record(DoEdmAction* action, QStringList* out)
    {
        const auto with = [out](const char* name) {
            return [out, name](const QString& arg) { *out << QString(name) + ":" + arg; };
        };
        const auto without
            = [out](const char* name) { return [out, name] { *out << QString(name); }; };
        QObject::connect(action, &DoEdmAction::startCapture, with("startCapture"));
        QObject::connect(action, &DoEdmAction::stopCapture, without("stopCapture"));
        QObject::connect(action, &DoEdmAction::startPing, with("startPing"));
        QObject::connect(action, &DoEdmAction::stopPing, without("stopPing"));
        QObject::connect(action, &DoEdmAction::startTraceroute, with("startTraceroute"));
        QObject::connect(action, &DoEdmAction::stopTraceroute, without("stopTraceroute"));
        QObject::connect(action, &DoEdmAction::startSyslog, with("startSyslog"));
        QObject::connect(action, &DoEdmAction::stopSyslog, without("stopSyslog"));
        return *out;
    }
};

TEST_P(Streams, HandOverTheBuiltLineOrNothing)
{
    const StreamCase& c = GetParam();
    if (c.ipstack)
        factory::getInstance<ConfigMgr>()->update(
            { Setting("CurrentEnetcfgIpstack", Value(QString(c.ipstack))) });
    const QJsonObject request = json(c.request.c_str());
    DoEdmAction action(EdmActionType(c.type), request);
    QStringList handed;
    record(&action, &handed);
    const QJsonObject answer
        = action.validate() ? action.execute() : action.response(action.lastErrCode());

    QJsonObject expected { { "actionType", c.type }, { "result", c.result } };
    if (request.contains("seq"))
        expected.insert("seq", request.value("seq"));
    EXPECT_EQ(show(answer), show(expected));
    EXPECT_EQ(handed.join('|').toStdString(), c.handedOver);
}

// A DNS name of the longest length a name may have, and one longer.
const std::string kLongestName(253, 'a');
const std::string kTooLongName(254, 'a');

const StreamCase kStreamCases[] = {
    // Ping: base, options, target, blanks as built.
    { "ping_ipv4_default_options", 13, "IPv4", R"({"seq":"1","url":"10.0.0.1"})", 0,
        "startPing:ping  -w 4  10.0.0.1" },
    { "ping_ipstack_absent", 13, nullptr, R"({"seq":"1","url":"10.0.0.1"})", 0,
        "startPing:ping  -w 4  10.0.0.1" },
    { "ping_given_args_get_no_leading_blank", 13, "IPv4",
        R"({"seq":"1","url":"host.example","args":"-c 3"})", 0,
        "startPing:ping -c 3 host.example" },
    { "ping_empty_args_take_the_default", 13, "IPv4",
        R"({"seq":"1","url":"host.example","args":""})", 0, "startPing:ping  -w 4  host.example" },
    { "ping_ipv6_phone", 13, "ipv6", R"({"seq":"1","url":"host.example"})", 0,
        "startPing:ping6  -w 4  host.example" },
    { "ping_ipv6_in_other_case_is_ipv4", 13, "IPv6", R"({"seq":"1","url":"host.example"})", 0,
        "startPing:ping  -w 4  host.example" },
    { "ping_without_seq", 13, "IPv4", R"({"url":"10.0.0.1"})", 2, "" },
    // Options: listed ones with bounded values, or nothing starts (the list's own table is in
    // tst_diagnosticoptions).
    { "ping_listed_options", 13, "IPv4",
        R"({"seq":"1","url":"10.0.0.1","args":"-c 5 -i 0.2 -s 56 -n"})", 0,
        "startPing:ping -c 5 -i 0.2 -s 56 -n 10.0.0.1" },
    { "ping_flood_refused", 13, "IPv4", R"({"seq":"1","url":"10.0.0.1","args":"-f"})", 2, "" },
    { "ping_preload_refused", 13, "IPv4", R"({"seq":"1","url":"10.0.0.1","args":"-l 65536"})", 2,
        "" },
    { "ping_short_interval_refused", 13, "IPv4",
        R"({"seq":"1","url":"10.0.0.1","args":"-i 0.001"})", 2, "" },
    { "traceroute_unlisted_option_refused", 15, "IPv4",
        R"({"seq":"2","url":"10.0.0.1","args":"-I"})", 2, "" },
    { "ping_without_url", 13, "IPv4", R"({"seq":"1"})", 2, "" },
    // Targets: one host token or nothing starts.
    { "target_bare_ipv6_literal", 13, "ipv6", R"({"seq":"1","url":"::1"})", 0,
        "startPing:ping6  -w 4  ::1" },
    { "target_ipv6_literal_with_scope", 13, "ipv6", R"({"seq":"1","url":"fe80::1%eth0"})", 0,
        "startPing:ping6  -w 4  fe80::1%eth0" },
    { "target_ipv6_literal_with_numeric_scope", 13, "ipv6", R"({"seq":"1","url":"fe80::1%2"})", 0,
        "startPing:ping6  -w 4  fe80::1%2" },
    { "target_name_with_underscore_and_hyphen", 13, "IPv4", R"({"seq":"1","url":"my_host-1.lan"})",
        0, "startPing:ping  -w 4  my_host-1.lan" },
    { "target_longest_name", 13, "IPv4", R"({"seq":"1","url":")" + kLongestName + "\"}", 0,
        "startPing:ping  -w 4  " + kLongestName },
    { "target_option_before_address", 13, "IPv4", R"({"seq":"1","url":"-f 127.0.0.1"})", 2, "" },
    { "target_option_alone", 13, "IPv4", R"({"seq":"1","url":"-f"})", 2, "" },
    { "target_option_after_address", 13, "IPv4", R"({"seq":"1","url":"127.0.0.1 -f"})", 2, "" },
    { "target_two_hosts", 13, "IPv4", R"({"seq":"1","url":"a.example b.example"})", 2, "" },
    { "target_with_quote", 13, "IPv4", R"({"seq":"1","url":"a\"b"})", 2, "" },
    { "target_with_semicolon", 13, "IPv4", R"({"seq":"1","url":"h;reboot"})", 2, "" },
    { "target_url_form", 13, "IPv4", R"({"seq":"1","url":"http://h/"})", 2, "" },
    { "target_bracketed_ipv6", 13, "ipv6", R"({"seq":"1","url":"[::1]"})", 2, "" },
    { "target_not_an_ipv6_literal", 13, "ipv6", R"({"seq":"1","url":"fe80:::1:x"})", 2, "" },
    { "target_scope_with_blank", 13, "ipv6", R"({"seq":"1","url":"fe80::1%eth0 -f"})", 2, "" },
    { "target_empty_scope", 13, "ipv6", R"({"seq":"1","url":"fe80::1%"})", 2, "" },
    { "target_scope_as_option", 13, "ipv6", R"({"seq":"1","url":"fe80::1%-f"})", 2, "" },
    { "target_empty", 13, "IPv4", R"({"seq":"1","url":""})", 2, "" },
    { "target_too_long", 13, "IPv4", R"({"seq":"1","url":")" + kTooLongName + "\"}", 2, "" },
    // Traceroute.
    { "traceroute_ipv4_default_options", 15, "IPv4", R"({"seq":"2","url":"10.0.0.1"})", 0,
        "startTraceroute:traceroute  -q 1  10.0.0.1" },
    { "traceroute_ipv6_phone", 15, "ipv6", R"({"seq":"2","url":"2001:db8::5"})", 0,
        "startTraceroute:traceroute6  -q 1  2001:db8::5" },
    { "traceroute_given_args", 15, "IPv4", R"({"seq":"2","url":"h","args":"-n -m 5"})", 0,
        "startTraceroute:traceroute -n -m 5 h" },
    { "traceroute_without_url", 15, "IPv4", R"({"seq":"2"})", 2, "" },
    { "traceroute_option_as_target", 15, "IPv4", R"({"seq":"2","url":"-I 10.0.0.1"})", 2, "" },
    // Packet capture: the table's command; no validator.
    { "capture_default_command", 5, nullptr, R"({"seq":"3","portType":1})", 0,
        "startCapture:tcpdump -s 0 -w - not port 22" },
    { "capture_without_seq", 5, nullptr, "{}", 0, "startCapture:tcpdump -s 0 -w - not port 22" },
    // Syslog destinations.
    { "syslog_udp_url", 10, nullptr, R"({"seq":"4","url":"udp://127.0.0.1:5514"})", 0,
        "startSyslog:udp://127.0.0.1:5514" },
    { "syslog_host_port", 10, nullptr, R"({"seq":"4","url":"loghost:5514"})", 0,
        "startSyslog:loghost:5514" },
    { "syslog_host_alone", 10, nullptr, R"({"seq":"4","url":"loghost"})", 0,
        "startSyslog:loghost" },
    { "syslog_ipv6_in_brackets", 10, nullptr, R"({"seq":"4","url":"udp://[::1]:5514"})", 0,
        "startSyslog:udp://[::1]:5514" },
    { "syslog_other_scheme", 10, nullptr, R"({"seq":"4","url":"tcp://loghost:514"})", 2, "" },
    { "syslog_path", 10, nullptr, R"({"seq":"4","url":"udp://loghost:514/x"})", 2, "" },
    { "syslog_port_zero", 10, nullptr, R"({"seq":"4","url":"loghost:0"})", 2, "" },
    { "syslog_port_too_large", 10, nullptr, R"({"seq":"4","url":"loghost:65536"})", 2, "" },
    { "syslog_port_not_a_number", 10, nullptr, R"({"seq":"4","url":"loghost:syslog"})", 2, "" },
    { "syslog_blank_in_host", 10, nullptr, R"({"seq":"4","url":"log host"})", 2, "" },
    { "syslog_without_url", 10, nullptr, R"({"seq":"4"})", 2, "" },
    { "syslog_without_seq", 10, nullptr, R"({"url":"loghost"})", 2, "" },
    // Stops signal whether or not anything runs, with or without a sequence.
    { "stop_capture", 6, nullptr, R"({"seq":"5"})", 0, "stopCapture" },
    { "stop_syslog", 11, nullptr, "{}", 0, "stopSyslog" },
    { "stop_ping", 14, nullptr, R"({"seq":"5"})", 0, "stopPing" },
    { "stop_traceroute", 16, nullptr, R"({"seq":"5","url":"-f"})", 0, "stopTraceroute" },
};
INSTANTIATE_TEST_SUITE_P(Actions, Streams, ::testing::ValuesIn(kStreamCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Frame, CaptureTakesItsCommandFromTheTable)
{
    const QString path
        = root.filePath("etc/OrvApplication/module/ExternalProxy/system_command.json");
    testutil::writeFile(path, R"({"5":{"command":"dumpcap -w - port 5060"}})");
    factory::getInstance<EdmActionHelper>()->load(path);
    DoEdmAction action(EdmActionType::PACKAGE_CAPTURE_START, {});
    QStringList handed;
    QObject::connect(
        &action, &DoEdmAction::startCapture, [&](const QString& cmd) { handed << cmd; });
    EXPECT_EQ(action.execute().value("result").toInt(), 0);
    EXPECT_EQ(handed.join('|').toStdString(), "dumpcap -w - port 5060");
}

TEST_F(Frame, ResponseEchoesTheSequenceAsReceived)
{
    EXPECT_EQ(show(DoEdmAction(EdmActionType::CONFIG_EXPROT, json(R"({"seq":"9"})")).response(1)),
        R"({"actionType":9,"result":1,"seq":"9"})");
    EXPECT_EQ(show(DoEdmAction(EdmActionType(17), json("{}")).response(1)),
        R"({"actionType":17,"result":1})");
    // The test command gives a number.
    EXPECT_EQ(show(DoEdmAction(EdmActionType::REBOOT, json(R"({"seq":1})")).response(0)),
        R"({"actionType":2,"result":0,"seq":1})");
}

TEST_F(Frame, LogLevelValidatorNeedsOnlyTheSequence)
{
    OrvLogger::logger()->setLevel(OrvLogger::Debug);
    testutil::StderrCapture log;
    DoEdmAction withSeq(EdmActionType::LOG_LEVEL_CHANGE, json(R"({"seq":"4"})"));
    EXPECT_TRUE(withSeq.OnLogLevelChangeValidator());
    EXPECT_EQ(withSeq.lastErrCode(), 0);
    EXPECT_TRUE(log.text().contains("DoEdmAction::OnLogLevelChangeValidator \n"));
    EXPECT_TRUE(log.text().contains("DoEdmAction::seq =4, contains level=0, level =-1"));

    DoEdmAction withLevel(EdmActionType::LOG_LEVEL_CHANGE, json(R"({"seq":"5","level":3})"));
    EXPECT_TRUE(withLevel.OnLogLevelChangeValidator());
    EXPECT_TRUE(log.text().contains("DoEdmAction::seq =5, contains level=1, level =3"));

    DoEdmAction without(EdmActionType::LOG_LEVEL_CHANGE, json(R"({"level":3})"));
    EXPECT_FALSE(without.OnLogLevelChangeValidator());
    EXPECT_EQ(without.lastErrCode(), 2);
    EXPECT_TRUE(log.text().contains("DoEdmAction::OnLogLevelChangeValidator _lastErrCode = 2"))
        << log.text().constData();
}

// ---- Runners against the stand-ins -----------------------------------------------------------

// Runs actions as the request handler does, their D-Bus requests going to the "sipmmi" stand-in
// on a private bus; the command file, the produced files and the stand-in scripts all live in a
// temp sysroot, and the PATH finds the scripts first.
class Runners : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        OrvLogger::logger()->setLevel(OrvLogger::Debug);
        qputenv("ORV_SYSROOT", root.path().toUtf8());
        qputenv("PATH", (bin() + ":" + qgetenv("PATH")).toUtf8());
        QDir().mkpath(bin());
        sim = std::make_unique<testutil::PhoneSim>(QVariantMap());
        ASSERT_TRUE(sim->isReady());
        // The produced files are named after it; without one they are not made at all.
        setMac("02:00:00:AB:CD:EF");
    }

    QString bin() const { return root.filePath("bin"); }
    QString local(const QString& devicePath) const { return root.path() + devicePath; }
    QString script(const QString& name, const QByteArray& body)
    {
        return testutil::writeScript(root.filePath("bin/" + name), body);
    }

    void setMac(const QString& mac)
    {
        factory::getInstance<ConfigMgr>()->update({ Setting("CurrentEnetcfgMacaddr", Value(mac)) });
    }

    void writeCommandTable(const QJsonObject& table)
    {
        const QString path = local("/etc/OrvApplication/module/ExternalProxy/system_command.json");
        testutil::writeFile(path, QJsonDocument(table).toJson());
        factory::getInstance<EdmActionHelper>()->load(path);
    }

    static DoEdmAction::Limits fast()
    {
        DoEdmAction::Limits limits;
        limits.pauseAfterUploadMs = 0;
        // The runner of a factory reset is the agent's program; this test's own is not.
        limits.maintenanceRunner = testutil::builtProgram("app/ExternalProxy");
        return limits;
    }

    // The answer, as the request handler gives it.
    QJsonObject run(
        EdmActionType type, const QJsonObject& request, const DoEdmAction::Limits& limits = fast())
    {
        DoEdmAction action(type, request, limits);
        if (!action.validate())
            return action.response(action.lastErrCode());
        QObject::connect(
            &action, &DoEdmAction::sendDbus, &module,
            [this](QString m, QString f, QList<QVariant> a, bool sync,
                std::shared_ptr<QDBusMessage> r) { *r = module.remoteCall(m, f, a, !sync); },
            Qt::DirectConnection);
        return action.execute();
    }

    QJsonObject fileRequest(const char* url = kUploadUrl) const
    {
        return { { "seq", "7" }, { "url", url } };
    }

    QList<QVariantMap> uploads() const { return sim->calls("upload_file"); }

    // The upload request sent for the device path `file`.
    void expectUploadOf(const QString& file, const QString& url = QString(kUploadUrl) + "/")
    {
        const auto calls = uploads();
        ASSERT_EQ(calls.size(), 1);
        const QVariantList args = calls.first().value("args").toList();
        ASSERT_EQ(args.size(), 6);
        EXPECT_GE(args[0].toDouble(), 0.0);
        EXPECT_LE(args[0].toDouble(), 4294967295.0);
        EXPECT_EQ(args[1].toString(), url);
        EXPECT_EQ(args[2].toString(), file);
        EXPECT_EQ(args[3], QVariant(1));
        EXPECT_EQ(args[4], QVariant(false));
        EXPECT_EQ(args[5], QVariant(true));
    }

    // A file name made of the MAC and a time stamp taken during the action.
    static void expectStampedName(const QString& file, const QString& prefix, const QString& suffix,
        const QDateTime& before, const QDateTime& after)
    {
        const QRegularExpressionMatch match
            = QRegularExpression("^" + QRegularExpression::escape(prefix) + "(\\d{14})"
                + QRegularExpression::escape(suffix) + "$")
                  .match(file);
        ASSERT_TRUE(match.hasMatch()) << file.toStdString();
        const QDateTime stamp = QDateTime::fromString(match.captured(1), "yyyyMMddhhmmss");
        EXPECT_GE(stamp, before.addMSecs(-before.time().msec()));
        EXPECT_LE(stamp, after);
    }

    PrivateBus bus;
    QTemporaryDir root;
    OrvModule module { "ActionTest" };
    std::unique_ptr<testutil::PhoneSim> sim;
};

// ---- Maintenance --------------------------------------------------------------------------------

// A stand-in of the reboot program: records its arguments and its session, appends its name to
// the shared log.
QByteArray recorder(const char* name)
{
    return QByteArray("printf '%s\\n' \"$@\" > \"$0.args\"\n"
                      "cut -d' ' -f6 /proc/$$/stat > \"$0.session\"\n"
                      "echo ")
        + name + " >> \"$(dirname \"$0\")/steps\"\n";
}

TEST_F(Runners, RebootStartsTheTableLineDetachedAndWithoutTheAmpersand)
{
    const QString reboot = script("rebootbyappli", recorder("reboot"));
    writeCommandTable({ { "2",
        QJsonObject { { "command",
            reboot + R"( --soft --reason "Reboot by Reboot CMD" --owner "VAD"&)" } } } });
    EXPECT_EQ(show(run(EdmActionType::REBOOT, {})), R"({"actionType":2,"result":0})");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !testutil::readFile(reboot + ".args").isEmpty(); }, 5000));
    EXPECT_EQ(testutil::readFile(reboot + ".args"),
        QByteArray("--soft\n--reason\nReboot by Reboot CMD\n--owner\nVAD\n"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !testutil::readFile(reboot + ".session").isEmpty(); }, 5000));
    EXPECT_NE(testutil::readFile(reboot + ".session").trimmed().toLongLong(), qint64(::getsid(0)));
}

TEST_F(Runners, RebootWithoutACommandStillAnswers)
{
    writeCommandTable({ { "7", QJsonObject { { "command", "tar" } } } });
    EXPECT_EQ(show(run(EdmActionType::REBOOT, json(R"({"seq":"3"})"))),
        R"({"actionType":2,"result":0,"seq":"3"})");
}

TEST_F(Runners, RebootLineInTheForegroundIsWaitedForNotCutShort)
{
    const QString reboot = script("slowreboot", "sleep 1.3\necho done > \"$0.done\"\n");
    writeCommandTable({ { "2", QJsonObject { { "command", reboot } } } });
    EXPECT_EQ(run(EdmActionType::REBOOT, {}).value("result").toInt(), 0);
    EXPECT_EQ(testutil::readFile(reboot + ".done"), QByteArray("done\n"));
}

TEST_F(Runners, FactoryResetRunsEachLineToItsEndBeforeTheNext)
{
    const QString reset = script("reset_flash", "sleep 1.2\n" + recorder("reset"));
    const QString reboot = script("rebootbyappli", recorder("reboot"));
    writeCommandTable({ { "3",
        QJsonObject { { "command",
            QJsonArray { reset + " now",
                reboot
                    + R"( --soft --reason "Reboot by resetFactory CMD" --owner "VAD"&)" } } } } });
    EXPECT_EQ(show(run(EdmActionType::RESET_FLASH, json(R"({"seq":"8"})"))),
        R"({"actionType":3,"result":0,"seq":"8"})");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return testutil::readFile(bin() + "/steps") == "reset\nreboot\n"; }, 5000))
        << testutil::readFile(bin() + "/steps").constData();
    EXPECT_EQ(testutil::readFile(reset + ".args"), QByteArray("now\n"));
    EXPECT_EQ(testutil::readFile(reboot + ".args"),
        QByteArray("--soft\n--reason\nReboot by resetFactory CMD\n--owner\nVAD\n"));
}

// The runner writes to the agent's standard error, which the capture holds.
TEST_F(Runners, FactoryResetStepStillRunningAtTheBoundStopsTheSequence)
{
    const QString reset = script("reset_flash", "echo $$ > \"$0.pid\"\nexec sleep 30\n");
    const QString reboot = script("rebootbyappli", recorder("reboot"));
    writeCommandTable({ { "3", QJsonObject { { "command", QJsonArray { reset, reboot } } } } });
    DoEdmAction::Limits limits = fast();
    limits.maintenanceMs = 400;
    testutil::StderrCapture log;
    EXPECT_EQ(run(EdmActionType::RESET_FLASH, {}, limits).value("result").toInt(), 0);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return log.text().contains("factory reset stopped"); }, 10000))
        << log.text().constData();
    EXPECT_TRUE(log.text().contains("<error> maintenance command still running after 0.4 s"))
        << log.text().constData();
    // The runner stopped before the reboot line, or it would be on record now.
    EXPECT_TRUE(testutil::readFile(bin() + "/steps").isEmpty());
    EXPECT_TRUE(testutil::processGone(testutil::readPid(reset + ".pid")));
}

// A reset takes as long as its steps; the request thread is not held for them. The step waits
// for the test to let it go, so the answer provably came first.
TEST_F(Runners, FactoryResetAnswersBeforeItsStepsEnd)
{
    const QString reset = script("reset_flash",
        "for i in $(seq 200); do [ -e \"$0.go\" ] && break; sleep 0.1; done\n" + recorder("reset"));
    const QString reboot = script("rebootbyappli", recorder("reboot"));
    writeCommandTable({ { "3", QJsonObject { { "command", QJsonArray { reset, reboot } } } } });
    EXPECT_EQ(show(run(EdmActionType::RESET_FLASH, json(R"({"seq":"9"})"))),
        R"({"actionType":3,"result":0,"seq":"9"})");
    EXPECT_TRUE(testutil::readFile(bin() + "/steps").isEmpty());
    ASSERT_TRUE(testutil::writeFile(reset + ".go", ""));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return testutil::readFile(bin() + "/steps") == "reset\nreboot\n"; }, 10000))
        << testutil::readFile(bin() + "/steps").constData();
}

// Where the runner cannot be started, the lines still run, on the request thread.
TEST_F(Runners, FactoryResetWithoutItsRunnerRunsTheLinesItself)
{
    const QString reset = script("reset_flash", recorder("reset"));
    const QString reboot = script("rebootbyappli", recorder("reboot"));
    writeCommandTable({ { "3", QJsonObject { { "command", QJsonArray { reset, reboot } } } } });
    DoEdmAction::Limits limits = fast();
    limits.maintenanceRunner = root.filePath("no-such-runner");
    testutil::StderrCapture log;
    EXPECT_EQ(run(EdmActionType::RESET_FLASH, {}, limits).value("result").toInt(), 0);
    EXPECT_EQ(testutil::readFile(bin() + "/steps"), QByteArray("reset\nreboot\n"));
    EXPECT_TRUE(log.text().contains("factory reset runs on the request thread"));
}

TEST_F(Runners, FactoryResetWithASingleTextRunsNothing)
{
    const QString reset = script("reset_flash", recorder("reset"));
    writeCommandTable({ { "3", QJsonObject { { "command", reset } } } });
    EXPECT_EQ(run(EdmActionType::RESET_FLASH, {}).value("result").toInt(), 0);
    EXPECT_FALSE(QFileInfo::exists(reset + ".args"));
}

TEST_F(Runners, UpdatesHandTheUrlToTheUpdateModule)
{
    EXPECT_EQ(show(run(EdmActionType::FIRMWARE_UPDATE,
                  json(R"({"seq":"4","url":"http://10.0.0.9/fw.bin"})"))),
        R"({"actionType":1,"result":0,"seq":"4"})");
    EXPECT_EQ(show(run(EdmActionType::CONFIG_UPDATE,
                  json(R"({"seq":"5","url":"http://10.0.0.9/cfg.xml"})"))),
        R"({"actionType":0,"result":0,"seq":"5"})");
    // Sent without waiting for the answer, so the record may come a little later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->calls("updateDmSetting").size() == 2; }, 5000));
    const auto calls = sim->calls("updateDmSetting");
    EXPECT_EQ(calls[0].value("service"), QVariant("sipmmi"));
    EXPECT_EQ(calls[0].value("args").toList(), (QVariantList { "http://10.0.0.9/fw.bin", false }));
    EXPECT_EQ(calls[1].value("args").toList(), (QVariantList { "http://10.0.0.9/cfg.xml", false }));
}

// ---- Screen capture -----------------------------------------------------------------------------

TEST_F(Runners, ScreenCaptureWithAFrameBufferGrabsIntoTheNamedFile)
{
    setMac("02:00:00:AB:CD:EF");
    testutil::writeFile(local("/dev/fb0"), "");
    const QString grabber = script("fbgrabjpg",
        "printf '%s\\n' \"$@\" > \"$0.args\"\nfor last; do :; done\nprintf JPEG > \"$last\"\n");
    const QDateTime before = QDateTime::currentDateTime();
    const QJsonObject answer = run(EdmActionType::SCREEN_CAPTURE, fileRequest());
    const QDateTime after = QDateTime::currentDateTime();

    EXPECT_EQ(answer.value("result").toInt(), 0) << show(answer);
    EXPECT_EQ(answer.value("seq").toString(), QString("7"));
    EXPECT_EQ(answer.value("actionType").toInt(), 4);
    const QString file = answer.value("fileName").toString();
    expectStampedName(file, "/tmp/edm_tmp/020000ABCDEF_", ".jpg", before, after);
    EXPECT_EQ(testutil::readFile(local(file)), QByteArray("JPEG"));
    // The grabber writes on this machine, so it is told the path under the sysroot.
    EXPECT_EQ(
        testutil::readFile(grabber + ".args"), "-c\ny\n-q\n100\n" + local(file).toUtf8() + "\n");
    expectUploadOf(file);
}

TEST_F(Runners, ScreenCaptureWithoutAFrameBufferTakesTheFreshPicture)
{
    setMac("02:00:00:AB:CD:EF");
    const QString qel = script("qel",
        "printf '%s\\n' \"$@\" > \"$0.args\"\nmkdir -p \"$ORV_SYSROOT/data/home/admin\"\n"
        "printf BMP-new > \"$ORV_SYSROOT/data/home/admin/screen.bmp\"\n");
    const QJsonObject answer = run(EdmActionType::SCREEN_CAPTURE, fileRequest());
    EXPECT_EQ(answer.value("result").toInt(), 0) << show(answer);
    const QString file = answer.value("fileName").toString();
    EXPECT_TRUE(file.startsWith("/tmp/edm_tmp/020000ABCDEF_") && file.endsWith(".bmp"));
    EXPECT_EQ(testutil::readFile(local(file)), QByteArray("BMP-new"));
    EXPECT_EQ(testutil::readFile(qel + ".args"), QByteArray("screenbuffer\nget\n"));
    expectUploadOf(file);
}

TEST_F(Runners, ScreenCaptureWithoutAFrameBufferRefusesAPictureLeftFromBefore)
{
    script("qel", "exit 0\n");
    testutil::writeFile(local("/data/home/admin/screen.bmp"), "BMP-old");
    testutil::StderrCapture log;
    const QJsonObject answer = run(EdmActionType::SCREEN_CAPTURE, fileRequest());
    EXPECT_EQ(show(answer), R"({"actionType":4,"fileName":"","result":4,"seq":"7"})");
    EXPECT_TRUE(log.text().contains("is left from before, not taken")) << log.text().constData();
    EXPECT_TRUE(QDir(local("/tmp/edm_tmp")).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(uploads().isEmpty());
}

// The screen tool's picture lies where other programs can write: a link planted there is not
// followed (it would upload whatever root may read), a FIFO is not waited on.
struct PlantedCase
{
    const char* name;
    const char* make; // shell lines that put something at $PICTURE
    const char* logged;
};
ORV_PRINTS_NAME(PlantedCase)

class PlantedPicture : public Runners, public ::testing::WithParamInterface<PlantedCase>
{ };

TEST_P(PlantedPicture, IsNotTakenAndTheAnswerIs4)
{
    setMac("02:00:00:AB:CD:EF");
    testutil::writeFile(local("/secret"), "root only");
    script("qel",
        QByteArray("PICTURE=\"$ORV_SYSROOT/data/home/admin/screen.bmp\"\n"
                   "mkdir -p \"$(dirname \"$PICTURE\")\"\n")
            + GetParam().make);
    testutil::StderrCapture log;
    EXPECT_EQ(show(run(EdmActionType::SCREEN_CAPTURE, fileRequest())),
        R"({"actionType":4,"fileName":"","result":4,"seq":"7"})");
    EXPECT_TRUE(log.text().contains(GetParam().logged)) << log.text().constData();
    EXPECT_TRUE(uploads().isEmpty());
    for (const QString& name : QDir(local("/tmp/edm_tmp")).entryList(QDir::Files))
        EXPECT_NE(testutil::readFile(local("/tmp/edm_tmp/" + name)), QByteArray("root only"));
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedPicture,
    ::testing::Values(
        PlantedCase { "link_to_a_secret", "ln -s \"$ORV_SYSROOT/secret\" \"$PICTURE\"\n",
            "not taken: it is a symbolic link" },
        PlantedCase { "fifo", "mkfifo \"$PICTURE\"\n", "not taken: it is not a regular file" },
        PlantedCase { "directory", "mkdir \"$PICTURE\"\n", "not taken: it is not a regular file" }),
    [](const auto& info) { return std::string(info.param.name); });

// Two captures in the same second have the same file name: the later picture replaces the
// earlier one instead of the earlier one being sent again.
TEST_F(Runners, ScreenCaptureReplacesAFileOfTheSameName)
{
    setMac("02:00:00:AB:CD:EF");
    const QDateTime now = QDateTime::currentDateTime();
    for (int second = 0; second < 3; ++second) {
        const QString name = "/tmp/edm_tmp/020000ABCDEF_"
            + now.addSecs(second).toString("yyyyMMddhhmmss") + ".bmp";
        ASSERT_TRUE(testutil::writeFile(local(name), "BMP-earlier"));
    }
    ::chmod(QFile::encodeName(local("/tmp/edm_tmp")).constData(), 0700);
    script("qel",
        "mkdir -p \"$ORV_SYSROOT/data/home/admin\"\n"
        "printf BMP-later > \"$ORV_SYSROOT/data/home/admin/screen.bmp\"\n");
    const QJsonObject answer = run(EdmActionType::SCREEN_CAPTURE, fileRequest());
    EXPECT_EQ(answer.value("result").toInt(), 0) << show(answer);
    EXPECT_EQ(
        testutil::readFile(local(answer.value("fileName").toString())), QByteArray("BMP-later"));
}

TEST_F(Runners, ScreenCaptureWithoutAnyPictureAnswers4)
{
    script("qel", "exit 0\n");
    const QJsonObject answer = run(EdmActionType::SCREEN_CAPTURE, fileRequest());
    EXPECT_EQ(show(answer), R"({"actionType":4,"fileName":"","result":4,"seq":"7"})");
    EXPECT_TRUE(uploads().isEmpty());
}

TEST_F(Runners, ScreenCaptureThatHangsAnswers3)
{
    testutil::writeFile(local("/dev/fb0"), "");
    script("fbgrabjpg", "exec sleep 30\n");
    DoEdmAction::Limits limits = fast();
    limits.captureMs = 300;
    const QJsonObject answer = run(EdmActionType::SCREEN_CAPTURE, fileRequest(), limits);
    EXPECT_EQ(show(answer), R"({"actionType":4,"fileName":"","result":3,"seq":"7"})");
    EXPECT_TRUE(uploads().isEmpty());
}

// The MAC setting can be written by the server. Unless it is a MAC, no file is named after it
// and nothing runs.
struct MacCase
{
    const char* name;
    const char* mac;
};
ORV_PRINTS_NAME(MacCase)

class UnusableMac : public Runners, public ::testing::WithParamInterface<MacCase>
{ };

TEST_P(UnusableMac, NothingRunsAndTheFileActionsAnswer4)
{
    setMac(GetParam().mac);
    testutil::writeFile(local("/dev/fb0"), "");
    const QString grabber = script("fbgrabjpg", "echo ran >> \"$0.runs\"\n");
    const QString tar = script("tar", "echo ran >> \"$0.runs\"\n");
    testutil::StderrCapture log;
    EXPECT_EQ(show(run(EdmActionType::SCREEN_CAPTURE, fileRequest())),
        R"({"actionType":4,"fileName":"","result":4,"seq":"7"})");
    EXPECT_EQ(show(run(EdmActionType::LOG_EXPROT, fileRequest())),
        R"({"actionType":7,"fileName":"","result":4,"seq":"7"})");
    EXPECT_FALSE(QFile::exists(grabber + ".runs"));
    EXPECT_FALSE(QFile::exists(tar + ".runs"));
    EXPECT_FALSE(QFile::exists(QDir::current().filePath("PWNED")));
    EXPECT_TRUE(uploads().isEmpty());
    EXPECT_EQ(log.text().count("\"CurrentEnetcfgMacaddr\" is no MAC address"), 2)
        << log.text().constData();
}

INSTANTIATE_TEST_SUITE_P(Settings, UnusableMac,
    ::testing::Values(MacCase { "unset", "" },
        MacCase { "pipeline", "00:1A|sh -c \"touch PWNED;#\"" },
        MacCase { "blank_and_option", "001A2B3C4D5E -f" },
        MacCase { "eleven_digits", "001A2B3C4D5" }, MacCase { "thirteen_digits", "001A2B3C4D5E6" },
        MacCase { "not_hex", "00:1A:2B:3C:4D:5G" }, MacCase { "dashes", "00-1A-2B-3C-4D-5E" },
        MacCase { "path", "../../../etc/x" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runners, MacInLowerCaseOrWithoutColonsIsUsedAsItIs)
{
    setMac("02000000abcd");
    testutil::writeFile(local("/dev/fb0"), "");
    script("fbgrabjpg", "for last; do :; done\nprintf JPEG > \"$last\"\n");
    const QJsonObject answer = run(EdmActionType::SCREEN_CAPTURE, fileRequest());
    EXPECT_TRUE(answer.value("fileName").toString().startsWith("/tmp/edm_tmp/02000000abcd_"))
        << show(answer);
}

// The path of the produced file reaches the program as one argument, whatever the table's
// directory holds: it is not split at blanks or read as a pipe.
TEST_F(Runners, ProducedPathIsOneArgumentOfTheProgram)
{
    setMac("02:00:00:AB:CD:EF");
    const QString dir = local("/tmp/edm tmp|wc -c/");
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
    writeCommandTable({ { "4",
        QJsonObject { { "command_c", "fbgrabjpg -q 100" }, { "dst", "/tmp/edm tmp|wc -c/" } } } });
    testutil::writeFile(local("/dev/fb0"), "");
    const QString grabber = script("fbgrabjpg",
        "printf '%s\\n' \"$@\" > \"$0.args\"\nfor last; do :; done\nprintf JPEG > \"$last\"\n");
    const QJsonObject answer = run(EdmActionType::SCREEN_CAPTURE, fileRequest());
    EXPECT_EQ(answer.value("result").toInt(), 0) << show(answer);
    const QString file = answer.value("fileName").toString();
    EXPECT_TRUE(file.startsWith("/tmp/edm tmp|wc -c/020000ABCDEF_")) << file.toStdString();
    EXPECT_EQ(testutil::readFile(grabber + ".args"), "-q\n100\n" + local(file).toUtf8() + "\n");
    EXPECT_EQ(testutil::readFile(local(file)), QByteArray("JPEG"));
}

// ---- Log export ---------------------------------------------------------------------------------

TEST_F(Runners, LogExportArchivesTheLogDirectoryWithTar)
{
    setMac("02:00:00:AB:CD:EF");
    testutil::writeFile(local("/var/volatile/log/messages"), "boot ok\n");
    const QDateTime before = QDateTime::currentDateTime();
    const QJsonObject answer = run(EdmActionType::LOG_EXPROT, fileRequest("ftp://10.0.0.9/logs"));
    const QDateTime after = QDateTime::currentDateTime();
    EXPECT_EQ(answer.value("result").toInt(), 0) << show(answer);
    const QString file = answer.value("fileName").toString();
    expectStampedName(file, "/tmp/edm_tmp/020000ABCDEF_", ".tgz", before, after);

    QProcess list;
    list.start("tar", { "-tzf", local(file) });
    ASSERT_TRUE(list.waitForFinished(5000));
    EXPECT_TRUE(list.readAllStandardOutput().contains("var/volatile/log/messages"));
    expectUploadOf(file, "ftp://10.0.0.9/logs/");
}

TEST_F(Runners, LogExportThatTimesOutLeavesNoHalfArchive)
{
    script("slowtar", "printf partial > \"$1\"\nexec sleep 30\n");
    writeCommandTable({ { "7",
        QJsonObject { { "command", "slowtar" }, { "src", "/var/volatile/log" },
            { "dst", "/tmp/edm_tmp/" } } } });
    DoEdmAction::Limits limits = fast();
    limits.logExportMs = 400;
    const QJsonObject answer = run(EdmActionType::LOG_EXPROT, fileRequest(), limits);
    EXPECT_EQ(show(answer), R"({"actionType":7,"fileName":"","result":3,"seq":"7"})");
    EXPECT_TRUE(QDir(local("/tmp/edm_tmp")).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(uploads().isEmpty());
}

// A full directory (a tmpfs on most phones) left a broken archive or an empty picture that was
// answered 0 and uploaded: only "finished in time" was checked. The program's exit and the file
// itself decide now, and a broken product is removed.
struct ProductCase
{
    const char* name;
    int type;
    QByteArray program; // the stand-in: the grabber gets the path last, the archiver first
    int result;
};
ORV_PRINTS_NAME(ProductCase)

class Product : public Runners, public ::testing::WithParamInterface<ProductCase>
{ };

TEST_P(Product, IsCheckedBeforeItIsSent)
{
    const ProductCase& c = GetParam();
    testutil::writeFile(local("/dev/fb0"), "");
    testutil::writeFile(local("/var/volatile/log/messages"), "boot ok\n");
    const QString program = script("producer", c.program);
    writeCommandTable(
        { { "4", QJsonObject { { "command_c", program }, { "dst", "/tmp/edm_tmp/" } } },
            { "7",
                QJsonObject { { "command", program }, { "src", "/var/volatile/log" },
                    { "dst", "/tmp/edm_tmp/" } } } });
    const QJsonObject answer = run(EdmActionType(c.type), fileRequest());
    EXPECT_EQ(answer.value("result").toInt(), c.result) << show(answer);
    if (c.result == 0) {
        expectUploadOf(answer.value("fileName").toString());
        return;
    }
    EXPECT_EQ(answer.value("fileName").toString(), QString());
    EXPECT_TRUE(QDir(local("/tmp/edm_tmp")).entryList(QDir::Files).isEmpty())
        << QDir(local("/tmp/edm_tmp")).entryList(QDir::Files).join(' ').toStdString();
    EXPECT_TRUE(uploads().isEmpty());
}

// The grabber's path is its last argument; the archiver's archive is its first.
const QByteArray kGrabTo = "for last; do :; done\n";

INSTANTIATE_TEST_SUITE_P(Files, Product,
    ::testing::Values(ProductCase { "picture", 4, kGrabTo + "printf JPEG > \"$last\"\n", 0 },
        ProductCase { "grabber_fails", 4, kGrabTo + "printf JPEG > \"$last\"\nexit 1\n", 4 },
        ProductCase { "grabber_leaves_an_empty_picture", 4, kGrabTo + ": > \"$last\"\n", 4 },
        ProductCase { "grabber_killed", 4, kGrabTo + "printf JP > \"$last\"\nkill -9 $$\n", 4 },
        ProductCase { "archive", 7, "exec tar -zcPf \"$@\"\n", 0 },
        // GNU tar's "a file changed as we read it": the archive is whole.
        ProductCase { "archiver_says_a_log_changed", 7, "tar -zcPf \"$@\"\nexit 1\n", 0 },
        // What tar leaves on a full disk: 8 KiB of a broken archive, and 2.
        ProductCase { "archiver_fails_leaving_a_broken_archive", 7,
            "head -c 8192 /dev/zero > \"$1\"\nexit 2\n", 4 },
        ProductCase { "archive_that_cannot_be_read_back", 7, "printf 'not gzip' > \"$1\"\n", 4 }),
    [](const auto& info) { return std::string(info.param.name); });

// The produced files stay after their upload: before a new one, the oldest go, the newest and
// files of other names never.
TEST_F(Runners, OldProductsMakeRoomForTheNewOne)
{
    const QString dir = local("/tmp/edm_tmp");
    ASSERT_TRUE(QDir().mkpath(dir));
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    QStringList old;
    for (int i = 0; i < 9; ++i) {
        const QString name = QStringLiteral("020000ABCDEF_2026010100000%1.tgz").arg(i);
        ASSERT_TRUE(testutil::writeFile(dir + "/" + name, "old"));
        const timespec times[2] = { { 1000 + i, 0 }, { 1000 + i, 0 } };
        ASSERT_EQ(
            ::utimensat(AT_FDCWD, QFile::encodeName(dir + "/" + name).constData(), times, 0), 0);
        old << name;
    }
    for (const char* foreign :
        { "notes.txt", "020000ABCDEF_20260101000000.tgz.part", "systemStatus.txt" })
        ASSERT_TRUE(testutil::writeFile(dir + "/" + foreign, "keep"));
    testutil::writeFile(local("/dev/fb0"), "");
    script("fbgrabjpg", "for last; do :; done\nprintf JPEG > \"$last\"\n");

    const QJsonObject answer = run(EdmActionType::SCREEN_CAPTURE, fileRequest());
    ASSERT_EQ(answer.value("result").toInt(), 0) << show(answer);
    QStringList produced;
    for (const QString& name : QDir(dir).entryList(QDir::Files)) {
        if (ProducedFiles::isProduced(name))
            produced << name;
    }
    EXPECT_EQ(produced.size(), ProducedFiles::kKeptFiles) << produced.join(' ').toStdString();
    EXPECT_TRUE(produced.contains(QFileInfo(answer.value("fileName").toString()).fileName()));
    EXPECT_TRUE(produced.contains(old.last())) << "the newest old one stays";
    EXPECT_FALSE(produced.contains(old.first()));
    for (const char* foreign :
        { "notes.txt", "020000ABCDEF_20260101000000.tgz.part", "systemStatus.txt" })
        EXPECT_TRUE(QFile::exists(dir + "/" + foreign)) << foreign;
}

// Bytes bound the kept files too, but the newest stays whatever its size: its upload may run.
TEST_F(Runners, LargeOldProductsGoButTheNewestStays)
{
    const QString dir = local("/tmp/edm_tmp");
    ASSERT_TRUE(QDir().mkpath(dir));
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    for (int i = 0; i < 2; ++i) {
        const QString path = dir + QStringLiteral("/020000ABCDEF_2026010100000%1.tgz").arg(i);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(ProducedFiles::kKeptBytes)); // sparse
        file.close();
        const timespec times[2] = { { 1000 + i, 0 }, { 1000 + i, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }
    ProducedFiles::makeRoom(dir);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList { "020000ABCDEF_20260101000001.tgz" });
}

TEST_F(Runners, LogExportThatWritesNothingAnswers4)
{
    writeCommandTable({ { "7",
        QJsonObject { { "command", "true" }, { "src", "/x" }, { "dst", "/tmp/edm_tmp/" } } } });
    EXPECT_EQ(show(run(EdmActionType::LOG_EXPROT, fileRequest())),
        R"({"actionType":7,"fileName":"","result":4,"seq":"7"})");
    EXPECT_TRUE(uploads().isEmpty());
}

// ---- System status ------------------------------------------------------------------------------

QJsonObject statusRequest(const QJsonArray& types, const char* url = kUploadUrl)
{
    return { { "seq", "12" }, { "url", url }, { "sysType", types } };
}

TEST_F(Runners, SystemStatusWritesTheOutputsAsOneObjectAndUploadsIt)
{
    writeCommandTable({ { "12",
        QJsonObject { { "0", QJsonObject { { "command", "printf %s T0" } } },
            { "1", QJsonObject { { "command", R"(printf "a\nMem: 5\nb\n" | grep Mem:)" } } },
            { "2", QJsonObject { { "command", "printf %s M" } } } } } });
    const QJsonObject answer = run(EdmActionType::SYSTEM_STATUS, statusRequest({ 2, 0, 7, 1 }));
    EXPECT_EQ(show(answer), R"({"actionType":12,"result":0,"seq":"12"})");
    EXPECT_EQ(testutil::readFile(local("/tmp/edm_tmp/systemStatus.txt")),
        QByteArray(R"({"0":"T0","1":"Mem: 5\n","2":"M"})"));
    expectUploadOf("/tmp/edm_tmp/systemStatus.txt");
}

TEST_F(Runners, SystemStatusWithTheDefaultCommands)
{
    const QJsonObject answer = run(EdmActionType::SYSTEM_STATUS, statusRequest({ 0, 2 }));
    EXPECT_EQ(answer.value("result").toInt(), 0);
    const QJsonObject status
        = QJsonDocument::fromJson(testutil::readFile(local("/tmp/edm_tmp/systemStatus.txt")))
              .object();
    EXPECT_EQ(status.keys(), (QStringList { "0", "2" }));
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n$")
                    .match(status.value("0").toString())
                    .hasMatch())
        << status.value("0").toString().toStdString();
    EXPECT_TRUE(status.value("2").toString().contains("Mem:"));
}

TEST_F(Runners, SystemStatusOfUnknownTypesUploadsAnEmptyObject)
{
    EXPECT_EQ(run(EdmActionType::SYSTEM_STATUS, statusRequest({ 7 })).value("result").toInt(), 0);
    EXPECT_EQ(testutil::readFile(local("/tmp/edm_tmp/systemStatus.txt")), QByteArray("{}"));
    expectUploadOf("/tmp/edm_tmp/systemStatus.txt");
}

// A request can name a type thousands of times; each command runs once, as the answer holds one
// output per type anyway.
TEST_F(Runners, SystemStatusRunsARepeatedTypeOnce)
{
    const QString counter = script("counter", "echo x >> \"$0.runs\"\nwc -l < \"$0.runs\"\n");
    writeCommandTable({ { "12",
        QJsonObject { { "3", QJsonObject { { "command", counter } } },
            { "2", QJsonObject { { "command", "printf %s M" } } } } } });
    QJsonArray types;
    for (int i = 0; i < 5000; ++i)
        types << (i % 2 ? 3 : 2);
    EXPECT_EQ(run(EdmActionType::SYSTEM_STATUS, statusRequest(types)).value("result").toInt(), 0);
    EXPECT_EQ(testutil::readFile(local("/tmp/edm_tmp/systemStatus.txt")),
        QByteArray(R"({"2":"M","3":"1\n"})"));
    EXPECT_EQ(testutil::readFile(counter + ".runs"), QByteArray("x\n"));
}

TEST_F(Runners, SystemStatusCommandThatTimesOutReportsMinusOne)
{
    script("hang", "exec sleep 30\n");
    writeCommandTable({ { "12",
        QJsonObject { { "1", QJsonObject { { "command", "hang" } } },
            { "2", QJsonObject { { "command", "printf %s ok" } } } } } });
    DoEdmAction::Limits limits = fast();
    limits.statusCommandMs = 300;
    EXPECT_EQ(
        run(EdmActionType::SYSTEM_STATUS, statusRequest({ 1, 2 }), limits).value("result").toInt(),
        0);
    EXPECT_EQ(testutil::readFile(local("/tmp/edm_tmp/systemStatus.txt")),
        QByteArray(R"({"1":"-1","2":"ok"})"));
}

TEST_F(Runners, SystemStatusThatCannotBeWrittenIsNotUploaded)
{
    QDir().mkpath(local("/tmp/edm_tmp/systemStatus.txt/in-the-way"));
    ::chmod(QFile::encodeName(local("/tmp/edm_tmp")).constData(), 0700);
    testutil::StderrCapture log;
    EXPECT_EQ(show(run(EdmActionType::SYSTEM_STATUS, statusRequest({ 7 }))),
        R"({"actionType":12,"result":4,"seq":"12"})");
    EXPECT_TRUE(log.text().contains("<error> system status: cannot write"))
        << log.text().constData();
    EXPECT_TRUE(uploads().isEmpty());
}

TEST_F(Runners, UploadUrlGetsItsSlashEvenWhenItHasOne)
{
    run(EdmActionType::SYSTEM_STATUS, statusRequest({ 7 }, "http://127.0.0.1:1/up/"));
    expectUploadOf("/tmp/edm_tmp/systemStatus.txt", "http://127.0.0.1:1/up//");
}

TEST_F(Runners, PasswordOfTheUploadUrlIsNeverLogged)
{
    testutil::StderrCapture log;
    run(EdmActionType::SYSTEM_STATUS, statusRequest({ 7 }, "http://user:s3cret@127.0.0.1:1/up"));
    EXPECT_TRUE(log.text().contains("user:***@127.0.0.1:1/up/")) << log.text().constData();
    EXPECT_FALSE(log.text().contains("s3cret"));
    expectUploadOf("/tmp/edm_tmp/systemStatus.txt", "http://user:s3cret@127.0.0.1:1/up/");
}

// Passwords with the characters that end an authority, and a line break, at every log level
// (the runners' fixture logs at debug).
TEST_F(Runners, UploadUrlWithAnyPasswordShowsNoneOfItAndStaysOnItsLine)
{
    for (const char* url :
        { "http://user:s3#cret@127.0.0.1:1/up", "http://user:s3?cret@127.0.0.1:1/up",
            "ftp://user:s3/cret@127.0.0.1:1/up", "http://user:s3cret\nforged@127.0.0.1:1/up" }) {
        testutil::StderrCapture log;
        run(EdmActionType::SYSTEM_STATUS, statusRequest({ 7 }, url));
        EXPECT_FALSE(log.text().contains("s3")) << url << "\n" << log.text().constData();
        EXPECT_FALSE(log.text().contains("\nforged")) << log.text().constData();
        EXPECT_TRUE(log.text().contains("user:***@127.0.0.1:1/up/")) << log.text().constData();
    }
}

// ---- The working directory ----------------------------------------------------------------------

struct WorkDirCase
{
    const char* name;
    std::function<void(const QString& dir, const QString& elsewhere)> make;
};
ORV_PRINTS_NAME(WorkDirCase)

class UnsafeWorkDir : public Runners, public ::testing::WithParamInterface<WorkDirCase>
{ };

// Another local user may have made /tmp/edm_tmp first: nothing is written there, and the file
// actions answer 4.
TEST_P(UnsafeWorkDir, FileActionsWriteNothingAndAnswer4)
{
    const QString dir = local("/tmp/edm_tmp");
    const QString elsewhere = root.filePath("elsewhere");
    QDir().mkpath(elsewhere);
    QDir().mkpath(local("/tmp"));
    GetParam().make(dir, elsewhere);
    testutil::writeFile(local("/dev/fb0"), "");
    script("fbgrabjpg", "for last; do :; done\nprintf JPEG > \"$last\"\n");
    testutil::writeFile(local("/var/volatile/log/messages"), "boot ok\n");

    testutil::StderrCapture log;
    EXPECT_EQ(show(run(EdmActionType::SCREEN_CAPTURE, fileRequest())),
        R"({"actionType":4,"fileName":"","result":4,"seq":"7"})");
    EXPECT_EQ(show(run(EdmActionType::LOG_EXPROT, fileRequest())),
        R"({"actionType":7,"fileName":"","result":4,"seq":"7"})");
    EXPECT_EQ(show(run(EdmActionType::SYSTEM_STATUS, statusRequest({ 0 }))),
        R"({"actionType":12,"result":4,"seq":"12"})");
    EXPECT_EQ(log.text().count("not writing into"), 3) << log.text().constData();
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
    if (QFileInfo(dir).isDir() && !QFileInfo(dir).isSymLink()) {
        EXPECT_TRUE(QDir(dir).isEmpty());
    }
    EXPECT_TRUE(uploads().isEmpty());
}

const WorkDirCase kWorkDirCases[] = {
    { "symbolic_link",
        [](const QString& dir, const QString& elsewhere) { QFile::link(elsewhere, dir); } },
    { "world_writable",
        [](const QString& dir, const QString&) {
            QDir().mkpath(dir);
            ::chmod(QFile::encodeName(dir).constData(), 0777);
        } },
    { "regular_file", [](const QString& dir, const QString&) { testutil::writeFile(dir, ""); } },
};
INSTANTIATE_TEST_SUITE_P(Dirs, UnsafeWorkDir, ::testing::ValuesIn(kWorkDirCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runners, MissingWorkingDirectoryIsMadeByTheFileAction)
{
    run(EdmActionType::SYSTEM_STATUS, statusRequest({ 7 }));
    struct stat info = {};
    ASSERT_EQ(::lstat(QFile::encodeName(local("/tmp/edm_tmp")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0755));
    expectUploadOf("/tmp/edm_tmp/systemStatus.txt");
}

// The upload module may run as another user: under the unit's umask (0077) the produced files
// were 0600, and nothing could be uploaded while the server was told 0.
TEST_F(Runners, ProducedFilesAreReadableByTheUploadModule)
{
    testutil::writeFile(local("/dev/fb0"), "");
    script("fbgrabjpg", "for last; do :; done\nprintf JPEG > \"$last\"\n");
    const mode_t before = ::umask(0077);
    const QJsonObject capture = run(EdmActionType::SCREEN_CAPTURE, fileRequest());
    const QJsonObject status = run(EdmActionType::SYSTEM_STATUS, statusRequest({ 7 }));
    ::umask(before);
    for (const QString& file :
        { capture.value("fileName").toString(), QString("/tmp/edm_tmp/systemStatus.txt") }) {
        struct stat info = {};
        ASSERT_EQ(::stat(QFile::encodeName(local(file)).constData(), &info), 0)
            << file.toStdString();
        EXPECT_EQ(info.st_mode & 07777, mode_t(0644)) << file.toStdString();
    }
    EXPECT_EQ(status.value("result").toInt(), 0);
}

} // namespace

// ---- Log level ---------------------------------------------------------------------------------

TEST_F(Runners, LogLevelChangeWritesTheLevelAsTextThroughTheSettingsService)
{
    QObject::connect(
        factory::getInstance<ConfigMgr>(), &ConfigMgr::sendDbus, &module,
        [this](QString m, QString f, QList<QVariant> a, bool sync,
            std::shared_ptr<QDBusMessage> r) { *r = module.remoteCall(m, f, a, !sync); },
        Qt::DirectConnection);
    testutil::StderrCapture log;
    EXPECT_EQ(show(run(EdmActionType::LOG_LEVEL_CHANGE, json(R"({"seq":"8","level":5})"))),
        R"({"actionType":8,"result":0,"seq":"8"})");
    EXPECT_TRUE(log.text().contains("DoEdmAction::OnLogLevelChangeRun'5'"))
        << log.text().constData();
    QVariant stored = sim->storedSettings().value("DeviceLogLevel");
    EXPECT_EQ(stored, QVariant("5"));
    EXPECT_EQ(stored.userType(), int(QMetaType::QString));

    // Without "level" (EMERGENCY, which the request omits) the level is 0.
    EXPECT_EQ(show(run(EdmActionType::LOG_LEVEL_CHANGE, json(R"({"seq":"9"})"))),
        R"({"actionType":8,"result":0,"seq":"9"})");
    stored = sim->storedSettings().value("DeviceLogLevel");
    EXPECT_EQ(stored, QVariant("0"));
    EXPECT_EQ(stored.userType(), int(QMetaType::QString));
    EXPECT_EQ(sim->calls("setSettingsBatch").size(), 2);
}

TEST_F(Runners, LogLevelChangeAnswersEvenWhenTheSettingsServiceFails)
{
    // Nobody relays the store's request: the write fails, which the answer does not show.
    testutil::StderrCapture log;
    EXPECT_EQ(run(EdmActionType::LOG_LEVEL_CHANGE, json(R"({"seq":"8","level":3})"))
                  .value("result")
                  .toInt(-1),
        0);
    EXPECT_TRUE(log.text().contains("setSettingsBatch of DeviceLogLevel failed"))
        << log.text().constData();
    EXPECT_TRUE(sim->calls("setSettingsBatch").isEmpty());
}
