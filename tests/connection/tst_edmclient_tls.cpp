#include "edmtestsupport.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>

namespace {

using namespace edmtest;

// Certificates made with openssl for one test: two authorities, server certificates for
// 127.0.0.1 (trusted, from the unknown authority, self-signed, for another host name) and a
// client certificate.
class Pki
{
public:
    Pki()
    {
        ok = run({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"),
                 "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Test Trusted CA" })
            && run({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("other.key"),
                "-out", path("other.pem"), "-days", "2", "-subj", "/CN=Test Unknown CA" })
            && issue("server", "ca", "subjectAltName=IP:127.0.0.1")
            && issue("stranger", "other", "subjectAltName=IP:127.0.0.1")
            && issue("wronghost", "ca", "subjectAltName=DNS:elsewhere.test")
            && issue("client", "ca", "extendedKeyUsage=clientAuth")
            && run({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("self.key"),
                "-out", path("self.pem"), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                "subjectAltName=IP:127.0.0.1" });
    }

    QString path(const QString& name) const { return dir.filePath(name); }
    QByteArray read(const QString& name) const { return testutil::readFile(path(name)); }

    bool ok = false;

private:
    bool run(const QStringList& args)
    {
        QProcess openssl;
        openssl.start("openssl", args);
        return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
    }
    bool issue(const QString& name, const QString& authority, const QString& extension)
    {
        testutil::writeFile(path(name + ".ext"), extension.toUtf8() + "\n");
        return run({ "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"), "-out",
                   path(name + ".csr"), "-subj", "/CN=" + name })
            && run({ "x509", "-req", "-in", path(name + ".csr"), "-CA", path(authority + ".pem"),
                "-CAkey", path(authority + ".key"), "-CAcreateserial", "-out", path(name + ".pem"),
                "-days", "2", "-extfile", path(name + ".ext") });
    }

    QTemporaryDir dir;
};

class Tls : public Client
{
protected:
    void SetUp() override
    {
        Client::SetUp();
        ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
        set({ { "EdmServerHttpsEnable", "1" }, { "HttpVerifyPeer", "1" },
            { "DeviceSecurityHostnameVerifyEnable", "0" } });
    }

    // A wss:// server presenting `name`.pem; with `clientCa` it demands a client certificate.
    std::unique_ptr<TestServer> server(const QString& name, bool demandClient = false)
    {
        auto s = std::make_unique<TestServer>(QWebSocketServer::SecureMode);
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setLocalCertificate(QSslCertificate(pki.read(name + ".pem")));
        ssl.setPrivateKey(QSslKey(pki.read(name + ".key"), QSsl::Rsa));
        ssl.setProtocol(QSsl::TlsV1_2OrLater);
        if (demandClient) {
            ssl.setCaCertificates({ QSslCertificate(pki.read("ca.pem")) });
            ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        } else {
            ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
        }
        s->server.setSslConfiguration(ssl);
        EXPECT_TRUE(s->listen());
        return s;
    }

    void trust(const QString& store, const QString& name)
    {
        ASSERT_TRUE(
            testutil::writeFile(root.filePath("etc/trust_store/" + store + "/" + name + ".pem"),
                pki.read(name + ".pem")));
    }

    void installClientCertificate()
    {
        ASSERT_TRUE(testutil::writeFile(
            root.filePath("config-fab/fabconfig/cert/cert.pem"), pki.read("client.pem")));
        ASSERT_TRUE(testutil::writeFile(
            root.filePath("config-fab/fabconfig/cert/pkey.pem"), pki.read("client.key")));
    }

    // Connects to `s` and reports whether the WebSocket came up within a few seconds.
    bool connects(TestServer& s, const QString& host = "127.0.0.1")
    {
        client = make(s.base("wss", host));
        client->connectToServer(QString());
        return waitConnected(*client, 3000);
    }

    Pki pki;
    std::shared_ptr<EdmClient> client;
};

TEST_F(Tls, TrustedChainConnectsWithoutComplaint)
{
    trust("VTR", "ca");
    auto s = server("server");
    testutil::StderrCapture log;
    EXPECT_TRUE(connects(*s));
    EXPECT_FALSE(log.text().contains("ssl error"));
    EXPECT_EQ(client->proxyType(), PROXY_WSS);
}

TEST_F(Tls, ExtraTrustStoreCountsToo)
{
    trust("ext", "ca");
    auto s = server("server");
    EXPECT_TRUE(connects(*s));
}

TEST_F(Tls, UnknownAuthorityIsRefused)
{
    trust("VTR", "ca");
    auto s = server("stranger");
    testutil::StderrCapture log;
    EXPECT_FALSE(connects(*s));
    EXPECT_TRUE(s->requests.isEmpty());
    EXPECT_TRUE(log.text().contains("EdmClient ssl error recieved:"));
}

TEST_F(Tls, SelfSignedIsRefusedUnlessItIsInATrustStore)
{
    auto s = server("self");
    EXPECT_FALSE(connects(*s));
    trust("VTR", "self");
    auto trusted = server("self");
    testutil::StderrCapture log;
    EXPECT_TRUE(connects(*trusted));
    EXPECT_FALSE(log.text().contains("ssl error"));
}

TEST_F(Tls, HostNameMismatchIsToleratedOnlyWithoutHostNameVerification)
{
    trust("VTR", "ca");
    auto s = server("wronghost");
    {
        testutil::StderrCapture log;
        EXPECT_TRUE(connects(*s));
        EXPECT_TRUE(log.text().contains("EdmClient ssl error recieved:"))
            << "tolerated, still logged";
    }
    set({ { "DeviceSecurityHostnameVerifyEnable", "1" } });
    auto strict = server("wronghost");
    EXPECT_FALSE(connects(*strict));
}

TEST_F(Tls, WithoutPeerVerificationEverythingIsAccepted)
{
    set({ { "HttpVerifyPeer", "0" } });
    auto s = server("stranger");
    testutil::StderrCapture log;
    EXPECT_TRUE(connects(*s));
    EXPECT_FALSE(log.text().contains("ssl error"));
}

TEST_F(Tls, ServerThatDemandsAClientCertificateGetsTheDevicesOne)
{
    trust("VTR", "ca");
    auto s = server("server", true);
    EXPECT_FALSE(connects(*s)) << "no client certificate installed";
    installClientCertificate();
    auto again = server("server", true);
    ASSERT_TRUE(connects(*again));
    EXPECT_EQ(again->last()->sslConfiguration().peerCertificate().subjectInfo(
                  QSslCertificate::CommonName),
        QStringList { "client" });
}

} // namespace
