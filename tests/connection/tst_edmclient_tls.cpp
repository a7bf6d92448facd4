/*
 * Checks whether the client's wss connection comes up or is refused under trust stores, peer and
 * host-name verification settings, and client certificates. Pki runs openssl once per fixture to
 * build two authorities and several server and client certificates in a temporary directory. Tls
 * writes settings and trust files under the test root and starts a secure TestServer presenting a
 * chosen certificate. The table test joins one case to one server, then compares the connection
 * result, the logged TLS error lines and, where the server demands one, the client certificate it
 * received.
 */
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
    // The && chain stops at the first openssl call that fails and leaves ok false. Both
    // authorities are made first because issue() signs with their keys. Every certificate is valid
    // for two days.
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

    // True only when every openssl call in the constructor exited with 0; SetUp asserts on it.
    bool ok = false;

private:
    // Returns false if openssl cannot start, runs longer than 30 s, or exits with a nonzero code.
    bool run(const QStringList& args)
    {
        QProcess openssl;
        openssl.start("openssl", args);
        return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
    }
    // Writes the extension to "<name>.ext", makes a key and a request with CN=name, then signs it
    // with the authority's certificate and key; -CAcreateserial creates the serial file the first
    // time.
    bool issue(const QString& name, const QString& authority, const QString& extension)
    {
        testutil::writeFile(path(name + ".ext"), extension.toUtf8() + "\n");
        return run({ "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"), "-out",
                   path(name + ".csr"), "-subj", "/CN=" + name })
            && run({ "x509", "-req", "-in", path(name + ".csr"), "-CA", path(authority + ".pem"),
                "-CAkey", path(authority + ".key"), "-CAcreateserial", "-out", path(name + ".pem"),
                "-days", "2", "-extfile", path(name + ".ext") });
    }

    // Removed along with the Pki, so the files last exactly as long as the fixture.
    QTemporaryDir dir;
};

class Tls : public Client
{
protected:
    // The base settings turn HTTPS and peer verification on and host-name verification off; a
    // case's own settings are written over these later.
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
            // Only certificates issued by the trusted authority satisfy a demanding server, so a
            // client certificate is checked against that one authority.
            ssl.setCaCertificates({ QSslCertificate(pki.read("ca.pem")) });
            ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        } else {
            ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
        }
        s->server.setSslConfiguration(ssl);
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_TRUE(s->listen());
        return s;
    }

    // Writes the named certificate to etc/trust_store/<store>/ under the root; the cases use the
    // stores "VTR" and "ext".
    void trust(const QString& store, const QString& name)
    {
        ASSERT_TRUE(
            testutil::writeFile(root.filePath("etc/trust_store/" + store + "/" + name + ".pem"),
                pki.read(name + ".pem")));
    }

    // The certificate made with clientAuth usage and its key, placed where the device's own
    // certificate is read from.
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

struct TlsCase
{
    const char* name;
    QList<QPair<QString, QString>> trusted; // store ("VTR" or "ext") and certificate
    QMap<QString, QString> settings; // on top of peer and no host name verification
    const char* serverCertificate;
    bool demandsClient; // the server demands a client certificate
    bool clientCertificate; // the device has one
    bool connects;
    // Quiet requires the error line to be absent, Logged requires it to be present, and Unchecked
    // skips the check.
    enum { Quiet, Logged, Unchecked } log; // "EdmClient ssl error recieved:"
};
ORV_PRINTS_NAME(TlsCase)

TlsCase accepted(const char* name, QList<QPair<QString, QString>> trusted,
    QMap<QString, QString> settings, const char* server)
{
    // No client certificate is demanded or installed; the connection must succeed without the
    // error line.
    return { name, trusted, settings, server, false, false, true, TlsCase::Quiet };
}

TlsCase refused(const char* name, QList<QPair<QString, QString>> trusted,
    QMap<QString, QString> settings, const char* server)
{
    // No client certificate is involved; the connection must fail with the error line logged.
    return { name, trusted, settings, server, false, false, false, TlsCase::Logged };
}

// The authority that issued server, wronghost and client, placed in the "VTR" store.
const QPair<QString, QString> kTrustedCa { "VTR", "ca" };

class TlsTable : public Tls, public ::testing::WithParamInterface<TlsCase>
{ };

TEST_P(TlsTable, ConnectsOnlyWhereThePolicyAllows)
{
    const TlsCase& c = GetParam();
    for (const auto& certificate : c.trusted)
        trust(certificate.first, certificate.second);
    if (c.clientCertificate)
        installClientCertificate();
    set(c.settings);
    // The server is made after the trust files and settings exist, and its certificate is the one
    // under test.
    auto s = server(c.serverCertificate, c.demandsClient);
    testutil::StderrCapture log;
    EXPECT_EQ(connects(*s), c.connects);
    if (c.log != TlsCase::Unchecked) {
        EXPECT_EQ(log.text().contains("EdmClient ssl error recieved:"), c.log == TlsCase::Logged)
            << log.text().toStdString();
    }
    // Said once when the connection is opened, and only when verification is off.
    EXPECT_EQ(log.text().count("runs with peer verification off"),
        c.settings.value("HttpVerifyPeer") == "0" ? 1 : 0);
    if (c.log == TlsCase::Logged && !c.connects) {
        EXPECT_TRUE(log.text().contains("TLS error ")) << log.text().toStdString();
        // The line names what would change the verdict.
        EXPECT_TRUE(log.text().contains("refuses the server's certificate: ")
            && log.text().contains("\" is on"))
            << log.text().toStdString();
    }
    if (!c.connects) {
        // A refusal must happen in TLS, so the server records no WebSocket request.
        EXPECT_TRUE(s->requests.isEmpty()) << "refused before the WebSocket handshake";
        return;
    }
    EXPECT_EQ(client->proxyType(), PROXY_WSS);
    if (c.demandsClient) {
        // The server's view of the peer certificate must carry CN "client", the name issue() gave
        // it.
        EXPECT_EQ(s->last()->sslConfiguration().peerCertificate().subjectInfo(
                      QSslCertificate::CommonName),
            QStringList { "client" });
    }
}

// Cases: stranger comes from the untrusted authority and is refused unless peer verification is
// off; self is accepted only once placed in a trust store; wronghost passes while host names go
// unchecked but is still logged. Without an installed certificate, the demanding server's refusal
// is expected, but its log is left unchecked.
INSTANTIATE_TEST_SUITE_P(Table, TlsTable,
    ::testing::Values(accepted("trusted_chain", { kTrustedCa }, {}, "server"),
        accepted("extra_trust_store", { { "ext", "ca" } }, {}, "server"),
        refused("unknown_authority", { kTrustedCa }, {}, "stranger"),
        refused("self_signed_untrusted", {}, {}, "self"),
        accepted("self_signed_in_a_trust_store", { { "VTR", "self" } }, {}, "self"),
        // Tolerated while host names are not verified, and still logged.
        TlsCase { "host_name_mismatch_tolerated", { kTrustedCa },
            { { "DeviceSecurityHostnameVerifyEnable", "0" } }, "wronghost", false, false, true,
            TlsCase::Logged },
        refused("host_name_mismatch_verified", { kTrustedCa },
            { { "DeviceSecurityHostnameVerifyEnable", "1" } }, "wronghost"),
        accepted("without_peer_verification", {}, { { "HttpVerifyPeer", "0" } }, "stranger"),
        TlsCase { "client_certificate_missing", { kTrustedCa }, {}, "server", true, false, false,
            TlsCase::Unchecked },
        TlsCase { "client_certificate_given", { kTrustedCa }, {}, "server", true, true, true,
            TlsCase::Quiet }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
