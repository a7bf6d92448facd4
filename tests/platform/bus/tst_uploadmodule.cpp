/*
 * Checks that UploadModule hands uploads and updates to the sipmmi service through an OrvModule
 * relay, with the simulator recording each call's arguments. Uploads wait for an answer and
 * updates do not; a stopped simulator turns an upload into a ServiceUnknown outcome.
 */
#include "platform/bus/orvmodule.h"
#include "platform/bus/uploadmodule.h"
#include "privatebus.h"
#include "testutil.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

class Upload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        // The simulator is built before the module and must be on the bus before any test runs.
        ASSERT_TRUE(sim.isReady());
    }

    PeerCall::Relay relay()
    {
        return [this](const QString& m, const QString& f, const QList<QVariant>& a, bool wait) {
            return module.remoteCall(m, f, a, !wait);
        };
    }

    PrivateBus bus;
    testutil::PhoneSim sim { QVariantMap() };
    OrvModule module { "UploadTest" };
};

// The module's arguments, in their order and types, as the upload module reads them; the call
// waits for its answer, here the refusal of a file that is not there.
TEST_F(Upload, UploadIsAskedWithItsArgumentsAndItsAnswerComesBack)
{
    // The file does not exist, so the simulator refuses and the error carries its reason back.
    const PeerCall::Outcome outcome
        = UploadModule(relay()).upload(7u, "http://127.0.0.1:1/up/", "/tmp/edm_tmp/x.tgz", 1);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.error.contains("cannot read /tmp/edm_tmp/x.tgz"))
        << outcome.error.toStdString();
    const auto calls = sim.calls("upload_file");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().value("service"), QVariant("sipmmi"));
    // The four given arguments come first, followed by the false and true that UploadModule adds.
    EXPECT_EQ(calls.first().value("args").toList(),
        (QVariantList { 7, "http://127.0.0.1:1/up/", "/tmp/edm_tmp/x.tgz", 1, false, true }));
}

TEST_F(Upload, UpdateIsHandedOverWithoutWaiting)
{
    UploadModule(relay()).update("http://10.0.0.9/fw.bin");
    // The update does not wait, so the test polls until the simulator has recorded it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.calls("updateDmSetting").size() == 1; }, 5000));
    EXPECT_EQ(sim.calls("updateDmSetting").first().value("args").toList(),
        (QVariantList { "http://10.0.0.9/fw.bin", false }));
}

TEST_F(Upload, MissingModuleIsAnOutcomeNotASurprise)
{
    // Stops the simulator so sipmmi is gone before the upload.
    sim.stop();
    const PeerCall::Outcome outcome = UploadModule(relay()).upload(1u, "t", "p", 1);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.error.startsWith("org.freedesktop.DBus.Error.ServiceUnknown: "))
        << outcome.error.toStdString();
}

} // namespace
