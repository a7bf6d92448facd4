/*
 * Tests for AccountManager: the SIP setting keys it registers in the shared ConfigMgr, its
 * registration state per account, which combines a primary and a failover server, the reported
 * flags for accounts one to eight, and how setting changes clear those flags. The key test reads
 * the process-wide store. Every other test builds its own AccountManager, so no state passes from
 * one test to the next.
 */
#include "platform/config/configmgr.h"
#include "platform/core/factory.h"
#include "routing/accountmanager.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Registration order is part of what is checked. Each account gets six keys in a fixed order, and
// accounts 1 to 8 follow one another, so 8 × 6 = 48 keys. Account 2 starts at position 6.
TEST(AccountManager, RegistersSixKeysPerAccountFromOneToEight)
{
    // The filter keeps only names that begin with SIPGroup or SIPServer. It also relies on keys()
    // returning them in the order they were registered.
    const QStringList keys = factory::getInstance<ConfigMgr>()->keys().filter(
        QRegularExpression("^SIP(Group|Server)"));
    ASSERT_EQ(keys.size(), 48);
    EXPECT_EQ(keys.first(), QString("SIPGroup1Enable"));
    EXPECT_EQ(keys.mid(0, 6),
        (QStringList { "SIPGroup1Enable", "SIPGroup1DeviceUri", "SIPServer1Address",
            "SIPServer1FailoverAddress", "SIPGroup1AuthenticationPassword",
            "SIPGroup1AuthenticationName" }));
    EXPECT_EQ(keys.at(6), QString("SIPGroup2Enable"));
    EXPECT_EQ(keys.last(), QString("SIPGroup8AuthenticationName"));
}

// An account counts as registered while either of its servers holds it. setRegState returns true
// only when that combined state flips. In the third step the primary goes down but the failover
// still holds, so the call returns false and the account stays registered.
TEST(AccountManager, OverallStateChangesOnlyWhenNeitherOrEitherServerHolds)
{
    struct Step
    {
        unsigned index;
        bool registered, onFailover, changed, registeredAfter;
    };
    // Indices 1 to 12 are tracked. Both 13 and 0 are ignored: the call returns false and the
    // account never reads as registered.
    const Step steps[] = {
        { 1, true, false, true, true }, // fresh: primary up
        { 1, true, true, false, true }, // failover up too: still registered
        { 1, false, false, false, true }, // primary down: failover holds
        { 1, false, true, true, false }, // both down
        { 12, true, false, true, true }, // last tracked account
        { 13, true, false, false, false }, // outside the tracker
        { 0, true, false, false, false },
    };
    AccountManager accounts;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "account " << s.index << " registered " << s.registered
                                        << " failover " << s.onFailover);
        EXPECT_EQ(accounts.setRegState(s.index, s.registered, s.onFailover), s.changed);
        EXPECT_EQ(accounts.isRegistered(s.index), s.registeredAfter);
    }
    EXPECT_FALSE(accounts.isRegistered(2)) << "accounts do not share bits";
}

// Reported flags exist only for 1 to 8, so setReported on 9 or 0 is dropped. Registration state
// still reaches 9, because it runs up to 12.
TEST(AccountManager, ReportedFlagsCoverAccountsOneToEight)
{
    AccountManager accounts;
    accounts.setReported(8, true);
    accounts.setReported(9, true);
    accounts.setReported(0, true);
    EXPECT_TRUE(accounts.isReported(8));
    EXPECT_FALSE(accounts.isReported(9));
    EXPECT_FALSE(accounts.isReported(0));
    EXPECT_TRUE(accounts.setRegState(9, true, false)) << "server states reach account 12";
    EXPECT_TRUE(accounts.isRegistered(9));
}

// Only the Address and FailoverAddress keys of SIPServerN and the Enable, DeviceUri and
// AuthenticationPassword keys of SIPGroupN clear account N. An AuthenticationName change, a
// misspelled or prefixed key, another setting or a negative index clears nothing.
TEST(AccountManager, SettingChangesClearTheReportedFlagOfTheirAccount)
{
    struct Change
    {
        const char* name;
        QMap<QString, QString> settings;
        QList<unsigned> cleared;
    };
    const Change changes[] = {
        { "address and enable", { { "SIPServer2Address", "a" }, { "SIPGroup2Enable", "1" } },
            { 2 } },
        { "failover", { { "SIPServer2FailoverAddress", "b" } }, { 2 } },
        { "uri and password",
            { { "SIPGroup3DeviceUri", "u" }, { "SIPGroup5AuthenticationPassword", "p" } },
            { 3, 5 } },
        { "authentication name", { { "SIPGroup3AuthenticationName", "n" } }, {} },
        { "other forms",
            { { "SIPGroup3Enabled", "1" }, { "XSIPServer4Address", "x" }, { "EdmEnable", "1" } },
            {} },
        { "negative index", { { "SIPGroup-1DeviceUri", "u" } }, {} },
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // A fresh manager with all eight flags set for each row, so a flag cleared by one row
        // cannot hide a wrong result in the next.
        AccountManager accounts;
        for (unsigned i = 1; i <= 8; ++i)
            accounts.setReported(i, true);
        accounts.onSettingsChanged(change.settings);
        for (unsigned i = 1; i <= 8; ++i)
            EXPECT_EQ(accounts.isReported(i), !change.cleared.contains(i)) << "account " << i;
    }
}

} // namespace
