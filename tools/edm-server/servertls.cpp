/*
 * Reads the PEM files named in Files and builds a server TLS configuration: the certificate chain
 * and private key always, plus a CA list with peer verification when client certificates are
 * required. Each step that cannot read or parse its file stops there, with the file's path and the
 * reason in *error.
 */
#include "servertls.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

namespace {

// On failure *error gets the path and Qt's reason, and *bytes is left as it was.
bool readFile(const QString& path, QByteArray* bytes, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// Test and development keys are RSA or EC; both are taken.
QSslKey privateKey(const QByteArray& pem)
{
    // A key read with the wrong algorithm is null, so the first algorithm that yields a key wins.
    // An encrypted key is null under both, as no passphrase is given.
    for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Ec }) {
        const QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return {};
}

} // namespace

std::optional<QSslConfiguration> ServerTls::configuration(const Files& files, QString* error)
{
    QByteArray certificatePem, keyPem;
    if (!readFile(files.certificate, &certificatePem, error)
        || !readFile(files.key, &keyPem, error))
        return std::nullopt;
    // fromData returns every certificate in the PEM text in order, so a file holding the leaf
    // followed by intermediates gives the whole chain.
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = files.certificate + QStringLiteral(": no PEM certificate");
        return std::nullopt;
    }
    const QSslKey key = privateKey(keyPem);
    if (key.isNull()) {
        *error = files.key + QStringLiteral(": no unencrypted RSA or EC private key in PEM");
        return std::nullopt;
    }

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The agent speaks TLS 1.2 exactly; nothing older is offered.
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // Without a demanded client certificate, the peer is not asked for one; VerifyPeer below
    // replaces this setting only in the other case.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (!files.requireClientCertificate)
        return configuration;

    QByteArray caPem;
    // The CA path is checked before it is read, so the missing option is named rather than the
    // open error of an empty path.
    if (files.ca.isEmpty()) {
        *error = QStringLiteral("--require-client-cert needs --ca");
        return std::nullopt;
    }
    if (!readFile(files.ca, &caPem, error))
        return std::nullopt;
    const QList<QSslCertificate> authorities = QSslCertificate::fromData(caPem, QSsl::Pem);
    if (authorities.isEmpty()) {
        *error = files.ca + QStringLiteral(": no PEM certificate");
        return std::nullopt;
    }
    // Only this CA vouches for devices, not the system's trust store.
    configuration.setCaCertificates(authorities);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}
