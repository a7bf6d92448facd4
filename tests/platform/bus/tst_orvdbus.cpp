// Reading D-Bus arguments of the shapes the phone's modules answer with, as they arrive from a
// real bus: a{sv} from the settings service and a{sa{sv}} from the SIP user agent.

#include "platform/bus/orvdbus.h"
#include "platform/bus/orvmodule.h"
#include "privatebus.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Two SIP accounts, one with a single field. The phone simulator serves them as the orvsipua
// account list, and they are expected back unchanged after the trip over the bus.
const testutil::SipAccounts kAccounts {
    { "account1",
        { { "Register User Name", "1001" }, { "Register server address", "sip.example" },
            { "Register status", "Registered" } } },
    { "account2", { { "Register User Name", "1002" } } },
};

// Each test gets a private bus carrying the simulator's settings and SIP services, plus a module
// named Caller that makes the calls. bus is declared first so that it is constructed before the
// members that use it.
class Shapes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        ASSERT_TRUE(sim.isReady());
    }

    // Calls the module and returns the first argument of the reply. On an error reply the EXPECT
    // fails, but the test goes on with an invalid QVariant.
    QVariant firstArgument(const QString& module, const QString& method, const QVariantList& args)
    {
        const QDBusMessage reply = caller.remoteCall(module, method, args, false);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0);
    }

    PrivateBus bus;
    testutil::PhoneSim sim { { { "A", "1" } }, kAccounts };
    OrvModule caller { "Caller" };
};

TEST_F(Shapes, AccountListFromTheBusReadsWhole)
{
    const QVariant argument = firstArgument("orvsipua", "getMultiAccountRegInfo", {});
    QMapQStringQVariantMap list;
    ASSERT_TRUE(orv::toAccountList(argument, &list));
    EXPECT_EQ(list, kAccounts);
    QVariantMap map;
    EXPECT_FALSE(orv::toVariantMap(argument, &map)) << "a{sa{sv}} is no a{sv}";
}

TEST_F(Shapes, EmptyAccountListIsStillAnAccountList)
{
    ASSERT_TRUE(sim.setAccounts({}));
    // The stale entry shows that the output is replaced, not merged, when the bus delivers an
    // empty a{sa{sv}}.
    QMapQStringQVariantMap list { { "stale", {} } };
    ASSERT_TRUE(orv::toAccountList(firstArgument("orvsipua", "getMultiAccountRegInfo", {}), &list));
    EXPECT_TRUE(list.isEmpty());
}

TEST_F(Shapes, SettingsMapIsNoAccountList)
{
    const QVariant argument
        = firstArgument("SettingsManager", "getSettingsValues", { QStringList { "A" } });
    QMapQStringQVariantMap list;
    EXPECT_FALSE(orv::toAccountList(argument, &list));
    QVariantMap map;
    ASSERT_TRUE(orv::toVariantMap(argument, &map));
    EXPECT_EQ(map, (QVariantMap { { "A", "1" } }));
}

// The settings answer read straight into JSON is what the map made of it.
TEST_F(Shapes, SettingsMapReadsAsTheJsonOfItsMap)
{
    const QVariant settings
        = firstArgument("SettingsManager", "getSettingsValues", { QStringList { "A", "missing" } });
    QVariantMap map;
    ASSERT_TRUE(orv::toVariantMap(settings, &map));
    QJsonObject json { { "stale", 1 } };
    ASSERT_TRUE(orv::toJsonObject(settings, &json));
    EXPECT_EQ(json, QJsonObject::fromVariantMap(map));
    EXPECT_EQ(json, (QJsonObject { { "A", "1" } }));

    EXPECT_TRUE(orv::toJsonObject(QVariant(QVariantMap { { "B", "2" } }), &json));
    EXPECT_EQ(json, (QJsonObject { { "B", "2" } }));
    // An account list, a null QVariant and a string are all rejected as JSON objects.
    for (const QVariant& other :
        { firstArgument("orvsipua", "getMultiAccountRegInfo", {}), QVariant(), QVariant("A") })
        EXPECT_FALSE(orv::toJsonObject(other, &json)) << other.typeName();
}

struct LocalShape
{
    const char* name;
    std::function<QVariant()> argument;
    bool isList;
};
ORV_PRINTS_NAME(LocalShape)

const LocalShape kLocalShapes[] = {
    { "demarshalled_list", [] { return QVariant::fromValue(QMapQStringQVariantMap(kAccounts)); },
        true },
    { "missing", [] { return QVariant(); }, false },
    { "text", [] { return QVariant("account1"); }, false },
    { "plain_map",
        [] {
            return QVariant(QVariantMap { { "account1", QVariantMap() } });
        },
        false },
};

class LocalShapeTable : public ::testing::TestWithParam<LocalShape>
{ };

TEST_P(LocalShapeTable, IsAnAccountListOnlyWhenItHasThatType)
{
    QMapQStringQVariantMap list;
    EXPECT_EQ(orv::toAccountList(GetParam().argument(), &list), GetParam().isList);
    if (GetParam().isList) {
        EXPECT_EQ(list, kAccounts);
    }
}

INSTANTIATE_TEST_SUITE_P(AccountList, LocalShapeTable, ::testing::ValuesIn(kLocalShapes),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
