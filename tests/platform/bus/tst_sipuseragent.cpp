/*
 * Checks SipUserAgent's account listing through an OrvModule relay on a private bus: a list from
 * the simulator, a missing or failing agent, and a reply of the wrong shape parsed by accountsOf
 * alone.
 */
#include "platform/bus/orvmodule.h"
#include "platform/bus/sipuseragent.h"
#include "privatebus.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class UserAgent : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(bus.isRunning()); }

    PeerCall::Relay relay()
    {
        // The relay's wait flag is the opposite of remoteCall's last argument.
        return [this](const QString& m, const QString& f, const QList<QVariant>& a, bool wait) {
            return module.remoteCall(m, f, a, !wait);
        };
    }

    PrivateBus bus;
    OrvModule module { "UserAgentTest" };
};

TEST_F(UserAgent, ListsItsAccounts)
{
    // One account keyed account1, holding its properties by name.
    const testutil::SipAccounts accounts { { "account1",
        { { "Register User Name", "1001" }, { "Register status", "Registered" } } } };
    testutil::PhoneSim sim({}, accounts);
    ASSERT_TRUE(sim.isReady());
    const SipUserAgent::Accounts answer = SipUserAgent(relay()).accounts();
    ASSERT_TRUE(answer.ok) << answer.error.toStdString();
    EXPECT_EQ(answer.accounts.keys(), QStringList { "account1" });
    EXPECT_EQ(answer.accounts.value("account1").value("Register User Name"), QVariant("1001"));
    EXPECT_EQ(SipUserAgent::serviceName(), QString("com.vantaro.Orvane.orvsipua"));
}

TEST_F(UserAgent, MissingOrFailingAgentSaysWhy)
{
    // No simulator, so the agent's service is unknown on the bus.
    const SipUserAgent::Accounts missing = SipUserAgent(relay()).accounts();
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.accounts.isEmpty());
    EXPECT_TRUE(missing.error.startsWith("org.freedesktop.DBus.Error.ServiceUnknown: "))
        << missing.error.toStdString();

    testutil::PhoneSim sim({}, { "--fail", "getMultiAccountRegInfo" });
    ASSERT_TRUE(sim.isReady());
    EXPECT_FALSE(SipUserAgent(relay()).accounts().ok);
}

TEST_F(UserAgent, AnswerOfAnotherShapeIsNoAccounts)
{
    // The call exists only to make a reply; an int reply holds no accounts.
    const QDBusMessage call = QDBusMessage::createMethodCall(
        SipUserAgent::serviceName(), "/x", "com.vantaro.Orvane.OrvInterface", "m");
    const SipUserAgent::Accounts answer = SipUserAgent::accountsOf(call.createReply(42));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, QString("the answer is no list of accounts"));
}

} // namespace
