/*
 * Checks ConfigMgr's typed reads, init, update and write paths against the simulator, reached
 * through the sendDbus signal that the fixture wires to an OrvModule. A table of stored texts
 * drives the typed reads, each case reading one key as bool, int, unsigned and text. Other tests
 * check that init asks for every registered key in one call, that update announces only changed
 * registered keys, and that writes and file reloads go out as a call or a signal.
 */
#include "platform/bus/orvmodule.h"
#include "platform/config/autoinitconfig.h"
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "privatebus.h"
#include "testutil.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A key absent from the settings service, and keys that hold the texts of the table below.
const AutoInitConfig keys({ { "Absent", {} }, { "Empty", {} }, { "Zero", {} }, { "False", {} },
    { "FalseCaps", {} }, { "Abc", {} }, { "Twelve", {} }, { "MinusOne", {} }, { "Secret", {} },
    { "DeviceLogLevel", {} } });

// Unregistered is stored in the service but not declared above, so the store must ignore it.
const QVariantMap kServiceValues { { "Empty", "" }, { "Zero", "0" }, { "False", "false" },
    { "FalseCaps", "FALSE" }, { "Abc", "abc" }, { "Twelve", "12" }, { "MinusOne", "-1" },
    { "Unregistered", "x" } };

// One row: the key to read and the result expected from each typed read with the defaults true,
// 60, 7u and "dflt".
struct ReadCase
{
    const char* name;
    const char* key;
    bool asBool;
    int asInt;
    // For "-1" the unsigned read gives 0, not a wrapped value.
    unsigned asUnsigned;
    const char* asText;
};

// gtest prints a parameter with this, showing just the case name.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Defaults at the reads: true, 60, 7u, "dflt"; an absent key must give them back.
const ReadCase kReadCases[] = {
    { "absent", "Absent", true, 60, 7u, "dflt" },
    { "unregistered", "NeverRegistered", true, 60, 7u, "dflt" },
    { "empty", "Empty", false, 0, 0u, "" },
    { "zero", "Zero", false, 0, 0u, "0" },
    { "false", "False", false, 0, 0u, "false" },
    { "FALSE", "FalseCaps", false, 0, 0u, "FALSE" },
    { "abc", "Abc", true, 0, 0u, "abc" },
    { "twelve", "Twelve", true, 12, 12u, "12" },
    { "minus_one", "MinusOne", true, -1, 0u, "-1" },
};

// ConfigMgr reaches the settings service through its sendDbus signal, as in the agent.
class ConfigStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        config = factory::getInstance<ConfigMgr>();
        // sync true means wait for the answer, hence the negation; the reply goes back through the
        // shared pointer.
        QObject::connect(config, &ConfigMgr::sendDbus, &module,
            [this](QString m, QString f, QList<QVariant> a, bool sync,
                std::shared_ptr<QDBusMessage> r) { *r = module.remoteCall(m, f, a, !sync); });
    }

    PrivateBus bus;
    OrvModule module { "ConfigTest" };
    ConfigMgr* config = nullptr;
};

class TypedRead : public ConfigStore, public ::testing::WithParamInterface<ReadCase>
{ };

TEST_P(TypedRead, FollowsStoredText)
{
    testutil::PhoneSim sim(kServiceValues);
    ASSERT_TRUE(sim.isReady());
    // Fetches every registered key; the typed reads below use what came back.
    config->init({});
    const ReadCase& c = GetParam();
    // Stored texts follow the table: "abc" reads true as bool yet 0 as int, "FALSE" reads false,
    // and an absent or unregistered key gives the default true.
    EXPECT_EQ(config->get<bool>(c.key, true), c.asBool);
    EXPECT_EQ(config->get<int>(c.key, 60), c.asInt);
    EXPECT_EQ(config->get<unsigned int>(c.key, 7u), c.asUnsigned);
    EXPECT_EQ(config->get<QString>(c.key, "dflt"), QString(c.asText));
}

// Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(Table, TypedRead, ::testing::ValuesIn(kReadCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigStore, InitAsksForEveryRegisteredKeyInOneCall)
{
    testutil::PhoneSim sim(kServiceValues);
    ASSERT_TRUE(sim.isReady());
    // config->keys() must equal exactly the list sent in the one call.
    config->init({});
    const auto calls = sim.calls("getSettingsValues");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().value("args").toList().value(0).toStringList(), config->keys());
    EXPECT_FALSE(config->isRegistered("Unregistered"));
}

TEST_F(ConfigStore, WithoutSettingsServiceEveryKeyReadsItsDefault)
{
    // No simulator, so init gets no values and each read falls back to its default, even for keys
    // the service would hold.
    config->init({});
    EXPECT_EQ(config->get<int>("Twelve", 60), 60);
    EXPECT_EQ(config->get<QString>("Empty", "dflt"), QString("dflt"));
}

TEST_F(ConfigStore, UpdateAnnouncesOnlyRegisteredKeysWhoseValueChanged)
{
    testutil::PhoneSim sim(kServiceValues);
    ASSERT_TRUE(sim.isReady());
    config->init({});
    QSignalSpy spy(config, &ConfigMgr::settingValueChanged);
    // Twelve stays "12", Zero goes from "0" to 5, Absent had no value so even "" is a change, and
    // Unregistered is dropped: one signal with Zero and Absent.
    config->update({ Setting("Twelve", Value("12")), Setting("Zero", Value(5)),
        Setting("Absent", Value("")), Setting("Unregistered", Value("y")) });
    ASSERT_EQ(spy.count(), 1);
    const auto changed = spy.first().first().value<QMap<QString, QString>>();
    EXPECT_EQ(changed, (QMap<QString, QString> { { "Zero", "5" }, { "Absent", "" } }));
    EXPECT_EQ(config->get<int>("Zero", 60), 5);
    EXPECT_EQ(config->get<QString>("Absent", "dflt"), QString(""));

    // The same value again, so no second signal.
    config->update({ Setting("Twelve", Value("12")) });
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(ConfigStore, SetSettingsBatchComesBackThroughTheHook)
{
    testutil::PhoneSim sim(kServiceValues);
    ASSERT_TRUE(sim.isReady());
    config->init({});
    // The write goes out as one setSettingsBatch call and the simulator stores it.
    config->setSettingsBatch({ { "DeviceLogLevel", "3" } });
    const auto calls = sim.calls("setSettingsBatch");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().value("args").toList().value(0).toMap().value("DeviceLogLevel"),
        QVariant("3"));
    EXPECT_EQ(sim.storedSettings().value("DeviceLogLevel"), QVariant("3"));
}

TEST_F(ConfigStore, LoadAsksForTheFilesToBeReloaded)
{
    QSignalSpy spy(config, &ConfigMgr::loadFileRequest);
    // load only emits loadFileRequest with the names given.
    config->load({ "command" });
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.first().first().toStringList(), QStringList { "command" });
}

} // namespace
