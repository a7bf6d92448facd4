#pragma once

#include <QSslConfiguration>
#include <QString>

#include <optional>

// The TLS side of wss://: the server's certificate and key (PEM), and, when client certificates
// are demanded, the CA that must have issued them.
class ServerTls
{
public:
    struct Files
    {
        QString certificate;
        QString key;
        QString ca;
        bool requireClientCertificate = false;
    };

    // Empty with `error` set when a file cannot be read or does not hold what it should.
    static std::optional<QSslConfiguration> configuration(const Files& files, QString* error);
};
