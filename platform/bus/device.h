#pragma once

#include <QByteArray>
#include <QList>

#include <memory>

enum DeviceType : int32_t {
    DEVICE_PHONE = 0,
};

// The platform's device service. Its checksum of parts [a, b] is the lower-case hexadecimal
// HMAC-SHA256 of a + b keyed with the bytes of "/config-fab/fabconfig/edm.key", or the plain
// SHA-256 of a + b when that file is missing.
class Device
{
public:
    static std::shared_ptr<Device> setType(DeviceType type);

    QByteArray checksum(QList<QByteArray> parts) const;

    static QByteArray computeChecksum(const QList<QByteArray>& parts, const QByteArray* key);
};
