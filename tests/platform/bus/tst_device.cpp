/*
 * Tests Device::checksum for the phone device type. With a key file under the sysroot named by
 * ORV_SYSROOT, the checksum is the lowercase hex HMAC-SHA256 of the concatenated parts. Without
 * one it falls back to an unkeyed SHA-256. setType refuses an unknown type.
 */
#include "platform/bus/device.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QList<QByteArray> kParts { "001A2B3C4D5E-SN0001", "5c0d1e7a93b24f68a0e1c7d2b84f3a96" };

TEST(Device, ChecksumIsHmacWithTheKeyFile)
{
    QTemporaryDir root;
    // The sysroot is read from the environment, so each test points it at its own empty temporary
    // directory before creating the device.
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    ASSERT_TRUE(testutil::writeFile(root.filePath("config-fab/fabconfig/edm.key"), "k3y"));
    const auto device = Device::setType(DEVICE_PHONE);
    ASSERT_TRUE(device);
    // RFC 4231-style check against Qt's own HMAC of the concatenation.
    const QByteArray expected
        = QMessageAuthenticationCode::hash(kParts[0] + kParts[1], "k3y", QCryptographicHash::Sha256)
              .toHex();
    EXPECT_EQ(device->checksum(kParts), expected);
    EXPECT_EQ(expected.size(), 64);
    EXPECT_EQ(expected, expected.toLower());
}

TEST(Device, ChecksumWithoutKeyFileIsPlainSha256)
{
    QTemporaryDir root;
    qputenv("ORV_SYSROOT", root.path().toUtf8());
    const auto device = Device::setType(DEVICE_PHONE);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->checksum({ "ab", "c" }),
        QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Device, UnknownTypeHasNoDevice)
{
    EXPECT_FALSE(Device::setType(DeviceType(5)));
}

} // namespace
