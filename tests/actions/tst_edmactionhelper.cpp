/*
 * Tests the command table that EdmActionHelper serves to the action runners. Without a command
 * file the table is the built-in defaults, word for word. A file that holds a JSON object replaces
 * the whole table, and any other content empties it and logs a warning. ConfigMgr reloads it only
 * when the request carries the exact name "DeviceEdmDignoseCmdCfg", and readers never see half of
 * one table and half of another. SetUp points ORV_SYSROOT at a fresh temporary directory, so
 * commandFile() and the helper both resolve inside it.
 */
#include "actions/edmactionhelper.h"

#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "platform/core/orvlogger.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The exact reboot line the defaults must contain; the whole-table comparisons below fail on any
// difference in spacing or quoting.
const char kRebootLine[]
    = R"(/sbin/rebootbyappli --soft --reason "Reboot by Reboot CMD" --owner "VAD"&)";
const char kResetRebootLine[]
    = R"(/sbin/rebootbyappli --soft --reason "Reboot by resetFactory CMD" --owner "VAD"&)";

// Anything that is not a JSON object, such as an array, bad JSON or a bare string, comes back from
// object() as an empty map. So this also gives the expected table for the rejected files.
QVariantMap json(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

class CommandTable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        OrvLogger::logger()->setLevel(OrvLogger::Debug);
        // Must run before the helper loads its file, or the helper would read the real system path
        // instead of the temporary root.
        qputenv("ORV_SYSROOT", root.path().toUtf8());
    }

    QString commandFile() const
    {
        return root.filePath("etc/OrvApplication/module/ExternalProxy/system_command.json");
    }
    void writeCommandFile(const QByteArray& text) { testutil::writeFile(commandFile(), text); }
    static EdmActionHelper* helper() { return factory::getInstance<EdmActionHelper>(); }
    static void requestReload(const QStringList& types)
    {
        // Hands only type names to ConfigMgr; the helper decides from these names whether to
        // reload.
        factory::getInstance<ConfigMgr>()->load(types);
    }

    QTemporaryDir root;
};

TEST_F(CommandTable, WithoutACommandFileTheDefaultsHoldLetterForLetter)
{
    // The capture starts before table(), so the file-not-found message from the first load is
    // recorded.
    testutil::StderrCapture log;
    const QVariantMap table = helper()->table();
    EXPECT_TRUE(
        log.text().contains("DoEdmAction::loadJsonFile2Map file not found or cannot open in: "
            + commandFile().toUtf8() + ". use default cmd instead."))
        << log.text().constData();
    EXPECT_EQ(table, EdmActionHelper::defaultTable());
    // QVariantMap orders keys as strings, so "12" sorts before "2".
    EXPECT_EQ(table.keys(), (QStringList { "12", "2", "3", "4", "5", "7" }));

    EXPECT_EQ(table["2"].toMap(), (QVariantMap { { "command", kRebootLine } }));
    EXPECT_EQ(table["3"].toMap()["command"].toStringList(),
        (QStringList { "reset_flash now", kResetRebootLine }));
    EXPECT_EQ(table["4"].toMap(),
        (QVariantMap { { "command_c", "fbgrabjpg -c y -q 100" },
            { "command_b", "qel screenbuffer get" }, { "dst", "/tmp/edm_tmp/" } }));
    EXPECT_EQ(table["5"].toMap(), (QVariantMap { { "command", "tcpdump -s 0 -w - not port 22" } }));
    EXPECT_EQ(table["7"].toMap(),
        (QVariantMap { { "command", "tar -zcPf" }, { "src", "/var/volatile/log" },
            { "dst", "/tmp/edm_tmp/" } }));
    const QVariantMap status = table["12"].toMap();
    EXPECT_EQ(status.keys(), (QStringList { "0", "1", "2", "3" }));
    EXPECT_EQ(status["0"].toMap(), (QVariantMap { { "command", R"(date "+%Y-%m-%d %H:%M:%S")" } }));
    EXPECT_EQ(status["1"].toMap(), (QVariantMap { { "command", "top -n 1 | grep Mem: -A 2" } }));
    EXPECT_EQ(status["2"].toMap(), (QVariantMap { { "command", "free" } }));
    EXPECT_EQ(status["3"].toMap(), (QVariantMap { { "command", "df" } }));

    EXPECT_EQ(helper()->entry(EdmActionType::REBOOT)["command"].toString(), QString(kRebootLine));
    // Actions missing from the table give an empty map, not an error.
    EXPECT_TRUE(helper()->entry(EdmActionType::PING_START).isEmpty());
}

// The command file installed with the agent is the built-in table, so installing it changes
// nothing until someone edits it.
TEST_F(CommandTable, TheInstalledCommandFileIsTheBuiltInTable)
{
    const QByteArray shipped = testutil::readFile(ORV_SOURCE_DIR "/actions/system_command.json");
    ASSERT_FALSE(shipped.isEmpty());
    writeCommandFile(shipped);
    EXPECT_EQ(helper()->table(), EdmActionHelper::defaultTable());
}

// Each case holds its file content, the table expected after loading, and whether a "<warning>"
// line must appear.
struct FileCase
{
    const char* name;
    QByteArray content;
    QVariantMap table;
    bool warns;
};
ORV_PRINTS_NAME(FileCase)

FileCase loads(const char* name, const QByteArray& content)
{
    // The expected table is the parsed file itself, with no defaults merged in, so keys the
    // runners never use (for example "99") are kept.
    return { name, content, json(content), false };
}

FileCase empties(const char* name, const QByteArray& content)
{
    // Rejected content leaves an empty table, not the defaults.
    return { name, content, QVariantMap(), true };
}

class CommandFile : public CommandTable, public ::testing::WithParamInterface<FileCase>
{ };

TEST_P(CommandFile, ReplacesTheDefaultsAsAWhole)
{
    const FileCase& c = GetParam();
    writeCommandFile(c.content);
    testutil::StderrCapture log;
    EXPECT_EQ(helper()->table(), c.table);
    // The success line is expected for the rejected files too, so it marks that the file was
    // opened, not that its content was accepted.
    EXPECT_TRUE(log.text().contains("file load success :" + commandFile().toUtf8()));
    EXPECT_EQ(log.text().contains("<warning>"), c.warns) << log.text().constData();
}

const FileCase kFileCases[] = {
    loads("only_reboot", R"({"2":{"command":"/usr/local/bin/reboot-now"}})"),
    loads("empty_object", "{}"),
    loads("other_keys_kept", R"({"2":{"command":"x","note":"kept"},"99":{"a":1}})"),
    empties("array", "[]"),
    empties("not_json", "{\"2\":"),
    empties("text", "\"reboot\""),
    empties("too_large",
        "{\"2\":{\"command\":\"" + QByteArray(EdmActionHelper::kMaxFileBytes, 'x') + "\"}}"),
};
INSTANTIATE_TEST_SUITE_P(Files, CommandFile, ::testing::ValuesIn(kFileCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTable, EntriesAreReadAsTheRunnersNeedThem)
{
    // "4" maps to a string instead of an object, and "7" is absent; both must read as empty
    // entries.
    writeCommandFile(R"({"2":{"command":5},"3":{"command":"reset_flash now"},"4":"dst"})");
    // A number where text belongs is turned into text: 5 reads as "5".
    EXPECT_EQ(helper()->entry(EdmActionType::REBOOT)["command"].toString(), QString("5"));
    // A single text where a list belongs gives no reset line at all.
    EXPECT_TRUE(helper()->entry(EdmActionType::RESET_FLASH)["command"].toList().isEmpty());
    EXPECT_TRUE(helper()->entry(EdmActionType::SCREEN_CAPTURE).isEmpty());
    EXPECT_TRUE(helper()->entry(EdmActionType::LOG_EXPROT).isEmpty());
}

TEST_F(CommandTable, ReloadsOnlyWhenTheRequestNamesTheCommandFile)
{
    writeCommandFile(R"({"2":{"command":"first"}})");
    ASSERT_EQ(helper()->entry(EdmActionType::REBOOT)["command"], QVariant("first"));

    writeCommandFile(R"({"2":{"command":"second"}})");
    // The name differs only in letter case and must not cause a reload. Flushing posted events
    // before the check makes sure no queued reload is still waiting to run.
    requestReload({ "OtherCfg", "deviceedmdignosecmdcfg" });
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(helper()->entry(EdmActionType::REBOOT)["command"], QVariant("first"));

    // A reload may run later through the event loop, so the test polls for up to 5000 ms.
    requestReload({ "OtherCfg", "DeviceEdmDignoseCmdCfg" });
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return helper()->entry(EdmActionType::REBOOT)["command"] == QVariant("second"); },
        5000));

    // Without the file a reload brings the defaults back.
    QFile::remove(commandFile());
    // With the file gone, the reload falls back to the defaults and does not keep the last table.
    requestReload({ "DeviceEdmDignoseCmdCfg" });
    EXPECT_TRUE(
        QTest::qWaitFor([] { return helper()->table() == EdmActionHelper::defaultTable(); }, 5000));
}

TEST_F(CommandTable, FirstUsedOnAThreadWithoutEventLoopItStillGetsReloads)
{
    writeCommandFile(R"({"2":{"command":"first"}})");
    EdmActionHelper* created = nullptr;
    // The helper is first created on a plain thread that has no event loop. The check below
    // requires that it then belongs to the main thread, where queued reloads can reach it.
    std::thread reader([&] { created = helper(); });
    reader.join();
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->thread(), QCoreApplication::instance()->thread());

    writeCommandFile(R"({"2":{"command":"second"}})");
    requestReload({ "DeviceEdmDignoseCmdCfg" });
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return helper()->entry(EdmActionType::REBOOT)["command"] == QVariant("second"); },
        5000));
}

// Requests read the table on the bus readers while a reload replaces it on the main thread.
TEST_F(CommandTable, ReadersDuringReloadsSeeOneWholeTableOrTheOther)
{
    const QString first = root.filePath("first.json");
    const QString second = root.filePath("second.json");
    testutil::writeFile(first, R"({"2":{"command":"a"},"7":{"command":"a"}})");
    testutil::writeFile(second, R"({"2":{"command":"b"},"7":{"command":"b"}})");
    // load() takes a path directly, so the two tables can swap without going through
    // commandFile().
    helper()->load(first);

    std::atomic<bool> done { false };
    std::atomic<int> torn { 0 };
    std::atomic<int> reads { 0 };
    std::thread reader([&] {
        while (!done) {
            const QVariantMap table = helper()->table();
            const QVariant reboot = table["2"].toMap()["command"];
            // Both keys hold the same letter in each file, so different values, or a value other
            // than "a" or "b", mean the reader saw a mix of two tables.
            if (reboot != table["7"].toMap()["command"] || (reboot != "a" && reboot != "b"))
                ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i)
        helper()->load(i % 2 ? first : second);
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // Makes sure the reader ran during the reloads, so zero torn reads means something.
    EXPECT_GT(reads.load(), 0);
}

} // namespace
