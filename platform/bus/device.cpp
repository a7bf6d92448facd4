/*
 * Creates the device service object and computes the SHA-256 checksum of joined parts, keyed with
 * the key file's bytes when that file can be read.
 */
#include "platform/bus/device.h"

#include "platform/core/orvlogger.h"
#include "platform/core/sysroot.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>

namespace {

const char kKeyFile[] = "/config-fab/fabconfig/edm.key";

} // namespace

std::shared_ptr<Device> Device::setType(DeviceType type)
{
    // Only DEVICE_PHONE yields an object; any other type logs and returns null, so callers must
    // check.
    if (type != DEVICE_PHONE) {
        orvError(QStringLiteral("device type %1 is not known").arg(int(type)));
        return nullptr;
    }
    return std::make_shared<Device>();
}

QByteArray Device::checksum(QList<QByteArray> parts) const
{
    QFile file(orv::devicePath(kKeyFile));
    // An unreadable key file falls back to the unkeyed hash, which is also 64 hex characters, so
    // callers cannot tell the two apart.
    if (!file.open(QIODevice::ReadOnly))
        return computeChecksum(parts, nullptr);
    const QByteArray key = file.readAll();
    return computeChecksum(parts, &key);
}

QByteArray Device::computeChecksum(const QList<QByteArray>& parts, const QByteArray* key)
{
    QByteArray data;
    // The parts are joined with no separator, so ["ab", "c"] and ["a", "bc"] give the same
    // checksum.
    for (const QByteArray& part : parts)
        data += part;
    if (key)
        return QMessageAuthenticationCode::hash(data, *key, QCryptographicHash::Sha256).toHex();
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}
