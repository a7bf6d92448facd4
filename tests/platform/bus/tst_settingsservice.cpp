/*
 * Checks SettingsService reads and writes against the simulator on a private bus, with the
 * fixture's relay carrying each call through an OrvModule. Tests start the simulator only when
 * they need it, so reads before startSim meet a missing service. getCall and valuesOf are also
 * checked on their own, with replies built locally.
 */
#include "platform/bus/orvmodule.h"
#include "platform/bus/settingsservice.h"
#include "privatebus.h"
#include "testutil.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The settings service stand-in on a private bus, reached through a module's remote call, as the
// agent's relays reach it.
class Settings : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(bus.isRunning()); }

    // Seeds A=1 and B=two; extra args switch the simulator into failing modes.
    void startSim(const QStringList& args = {})
    {
        sim = std::make_unique<testutil::PhoneSim>(
            QVariantMap { { "A", "1" }, { "B", "two" } }, args);
        ASSERT_TRUE(sim->isReady());
    }

    PeerCall::Relay relay()
    {
        // The relay's flag means wait and remoteCall's last argument means do not wait, so it is
        // negated.
        return [this](const QString& m, const QString& f, const QList<QVariant>& a, bool wait) {
            return module.remoteCall(m, f, a, !wait);
        };
    }

    PrivateBus bus;
    OrvModule module { "SettingsTest" };
    // Empty until startSim, so the service is absent from the bus until then.
    std::unique_ptr<testutil::PhoneSim> sim;
};

TEST_F(Settings, ValuesOfTheNamesAskedFor)
{
    startSim();
    // None is not stored and is left out; all three names go in a single call.
    const SettingsService::Values values = SettingsService(relay()).get({ "A", "B", "None" });
    ASSERT_TRUE(values.ok) << values.error.toStdString();
    EXPECT_EQ(values.values, (QVariantMap { { "A", "1" }, { "B", "two" } }));
    EXPECT_EQ(sim->calls("getSettingsValues").size(), 1);
}

TEST_F(Settings, FailedReadsSayWhy)
{
    const SettingsService::Values missing = SettingsService(relay()).get({ "A" });
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.values.isEmpty());
    EXPECT_TRUE(missing.error.startsWith("org.freedesktop.DBus.Error.ServiceUnknown: "))
        << missing.error.toStdString();

    // Now the service is up but refuses the method, and the outcome still carries an error text.
    startSim({ "--fail", "getSettingsValues" });
    const SettingsService::Values refused = SettingsService(relay()).get({ "A" });
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.isEmpty());
}

TEST_F(Settings, AnswerOfAnotherShapeIsNoValues)
{
    const QDBusMessage call = SettingsService::getCall({ "A" });
    EXPECT_EQ(call.service(), QString("com.vantaro.Orvane.SettingsManager"));
    EXPECT_EQ(call.path(), QString("/com/vantaro/Orvane/SettingsManager"));
    EXPECT_EQ(call.arguments(), (QList<QVariant> { QStringList { "A" } }));
    // Built locally without the bus: a text reply fails parsing, a map reply passes.
    const SettingsService::Values values = SettingsService::valuesOf(call.createReply("text"));
    EXPECT_FALSE(values.ok);
    EXPECT_EQ(values.error, QString("the answer is no map of names to values"));
    const SettingsService::Values map
        = SettingsService::valuesOf(call.createReply(QVariantMap { { "A", "9" } }));
    EXPECT_TRUE(map.ok);
    EXPECT_EQ(map.values, (QVariantMap { { "A", "9" } }));
}

TEST_F(Settings, WritesAreHandedOnOrFail)
{
    startSim();
    EXPECT_TRUE(SettingsService(relay()).set({ { "A", "3" } }).ok);
    EXPECT_EQ(sim->storedSettings().value("A"), QVariant("3"));
    // With the simulator stopped, the same write gets an error outcome.
    sim->stop();
    const PeerCall::Outcome refused = SettingsService(relay()).set({ { "A", "4" } });
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.isEmpty());
}

} // namespace
