// phone-sim's "sipmmi" stand-in, called over a private bus as the agent calls it, uploading to
// the development server's upload endpoint.

#include "edmserverprocess.h"
#include "privatebus.h"
#include "testutil.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Makes a blocking call on the session bus to the sipmmi service, object and interface, waiting up
// to 10 s for the answer.
QDBusMessage callMmi(const QString& method, const QList<QVariant>& args)
{
    QDBusMessage call = QDBusMessage::createMethodCall("com.vantaro.Orvane.sipmmi",
        "/com/vantaro/Orvane/sipmmi", "com.vantaro.Orvane.OrvInterface", method);
    call.setArguments(args);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
}

class Mmi : public ::testing::Test
{
protected:
    // The upload_listening event from the server carries the port its upload endpoint chose.
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        ASSERT_TRUE(server.isListening());
        upload = server.waitFor("upload_listening");
        ASSERT_FALSE(upload.isEmpty());
        // phone-sim finds the device paths under the same sysroot as the agent.
        qputenv("ORV_SYSROOT", root.path().toUtf8());
        // The file lies under the temporary sysroot, so the sim sees it as
        // /tmp/edm_tmp/status.txt; its content is 9 bytes.
        testutil::writeFile(root.filePath("tmp/edm_tmp/status.txt"), "{\"0\":\"x\"}");
    }

    // Extra arguments such as --fail or --delay change how the sim answers.
    void start(const QStringList& extra = {})
    {
        sim = std::make_unique<testutil::PhoneSim>(QVariantMap(), extra);
        ASSERT_TRUE(sim->isReady());
    }

    // Six arguments, as upload_file takes them. 4000000000 is above the signed 32-bit range, so
    // the unsigned value must travel intact. The URL points at the upload port and ends in a
    // slash, so the file name is appended to it.
    QList<QVariant> uploadArgs() const
    {
        return { uint(4000000000u),
            QStringLiteral("http://127.0.0.1:%1/up/").arg(upload.value("port").toInt()),
            QStringLiteral("/tmp/edm_tmp/status.txt"), 1, false, true };
    }

    PrivateBus bus;
    QTemporaryDir root;
    QTemporaryDir uploads;
    // Both ports are 0 so the system picks free ones. root and uploads are declared first, so
    // uploads.path() already exists when the server is constructed.
    EdmServerProcess server { { "--port", "0", "--upload-port", "0", "--upload-dir",
        uploads.path() } };
    QJsonObject upload;
    std::unique_ptr<testutil::PhoneSim> sim;
};

TEST_F(Mmi, UploadFilePostsTheFileAndAnswersAfterwards)
{
    start();
    const QDBusMessage reply = callMmi("upload_file", uploadArgs());
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    // The upload is over when the answer comes.
    const QJsonObject stored = server.waitFor("upload");
    ASSERT_FALSE(stored.isEmpty());
    EXPECT_EQ(stored.value("name").toString(), QString("status.txt"));
    EXPECT_EQ(stored.value("bytes").toInt(), 9);
    // The target is the URL's path, /up/, followed by the file name.
    EXPECT_EQ(stored.value("target").toString(), QString("/up/status.txt"));
    EXPECT_EQ(testutil::readFile(uploads.filePath("status.txt")), QByteArray("{\"0\":\"x\"}"));

    const auto calls = sim->calls("upload_file");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().value("service").toString(), QString("sipmmi"));
    const QVariantList args = calls.first().value("args").toList();
    ASSERT_EQ(args.size(), 6);
    // Compared as a double because the value does not fit an int.
    EXPECT_EQ(args[0].toDouble(), 4000000000.0);
    EXPECT_EQ(args[1], uploadArgs()[1]);
    EXPECT_EQ(args[2], QVariant("/tmp/edm_tmp/status.txt"));
    EXPECT_EQ(args[3].toInt(), 1);
    EXPECT_EQ(args[4], QVariant(false));
    EXPECT_EQ(args[5], QVariant(true));
}

TEST_F(Mmi, UploadOfAMissingFileOrToNowhereAnswersWithAnError)
{
    start();
    QList<QVariant> missing = uploadArgs();
    missing[2] = QStringLiteral("/tmp/edm_tmp/none.txt");
    // A file that does not exist under the sysroot gets an error reply.
    EXPECT_EQ(callMmi("upload_file", missing).type(), QDBusMessage::ErrorMessage);
    QList<QVariant> nowhere = uploadArgs();
    // Nothing listens on port 1, so the post fails and the call answers with an error.
    nowhere[1] = QStringLiteral("http://127.0.0.1:1/");
    EXPECT_EQ(callMmi("upload_file", nowhere).type(), QDBusMessage::ErrorMessage);
    // Both failed calls are still recorded.
    EXPECT_EQ(sim->calls("upload_file").size(), 2);
}

TEST_F(Mmi, FailAskedForUploadsNothing)
{
    start({ "--fail", "upload_file" });
    const QDBusMessage reply = callMmi("upload_file", uploadArgs());
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(sim->calls("upload_file").size(), 1);
    // The refusal comes instead of the upload, never before it.
    EXPECT_TRUE(QDir(uploads.path()).isEmpty());
    // No upload event may appear anywhere in the server's log.
    for (const QJsonObject& event : server.events())
        EXPECT_NE(event.value("event").toString(), QString("upload"));
}

TEST_F(Mmi, DelayAskedForHoldsTheAnswer)
{
    // Holds the upload_file answer for 800 ms.
    start({ "--delay", "upload_file=800" });
    QElapsedTimer clock;
    clock.start();
    const QDBusMessage reply = callMmi("upload_file", uploadArgs());
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    EXPECT_GE(clock.elapsed(), 800);
    // The upload itself still happens despite the delay.
    EXPECT_FALSE(server.waitFor("upload").isEmpty());
}

TEST_F(Mmi, UpdateIsRecorded)
{
    start();
    const QDBusMessage reply
        = callMmi("updateDmSetting", { QStringLiteral("http://h/fw.bin"), false });
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    const auto calls = sim->calls("updateDmSetting");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().value("args").toList(),
        (QVariantList { QStringLiteral("http://h/fw.bin"), false }));
}

} // namespace
