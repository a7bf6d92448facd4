#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// Decides whether a device may keep its WebSocket: the request path names the device as
// "/websocket/<MAC>-<serial>" (MAC as 12 hex digits without colons), and the query carries a
// nonce and the checksum the device computed over ["<MAC>-<serial>", nonce] with the device
// service's algorithm (HMAC-SHA256 keyed with the edm.key bytes, or plain SHA-256 without a key).
class ConnectionCheck
{
public:
    struct Result
    {
        bool accepted = false;
        QString reason; // why it was refused; empty when accepted
        QString mac;
        QString serial;
        QString nonce;
    };

    // No key: the device has no edm.key either, and the checksum is a plain SHA-256.
    explicit ConnectionCheck(std::optional<QByteArray> key = std::nullopt);

    // Only this device may connect. The MAC is compared without colons and in any letter case.
    void expectMac(const QString& mac);
    void expectSerial(const QString& serial);

    Result check(const QUrl& requestUrl) const;

    // What a device with this identity sends as checksum.
    QByteArray expectedChecksum(
        const QString& mac, const QString& serial, const QString& nonce) const;

private:
    static Result refuse(const QString& reason);
    Result checkIdentity(const QString& path) const;

    std::optional<QByteArray> m_key;
    QString m_expectedMac;
    QString m_expectedSerial;
};
