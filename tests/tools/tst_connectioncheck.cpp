/*
 * Tests ConnectionCheck, the server's check of the URL a device opens: the path
 * /websocket/<mac>-<serial>, and a nonce and a checksum in the query. The URLs are built with
 * Device::computeChecksum, the device's own code, so an accepted URL shows that both sides agree;
 * the keyed form is also compared against an HMAC-SHA256 computed here. A parameterised table maps
 * each malformed or mismatched URL to the exact reason string the check gives. Further tests cover
 * the expected MAC and serial, and dashes inside the serial.
 */
#include "connectioncheck.h"
#include "platform/bus/device.h"
#include "testutil.h"

#include <QMessageAuthenticationCode>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kMac = QStringLiteral("001A2B3C4D5E");
const QString kSerial = QStringLiteral("SN0001");
const QString kNonce = QStringLiteral("5c0d1e7a93b24f68a0e1c7d2b84f3a96");
// The key holds a newline and the bytes 0x01 and 0xff, so any trimming or text decoding of the key
// on either side would change the checksum.
const QByteArray kKey = QByteArrayLiteral("key bytes\n\x01\xff");

// The URL a device with this identity opens, its checksum made as the device makes it.
QUrl deviceUrl(
    const QString& mac, const QString& serial, const QString& nonce, const QByteArray* key)
{
    const QByteArray checksum
        = Device::computeChecksum({ (mac + "-" + serial).toUtf8(), nonce.toUtf8() }, key);
    // Nothing listens on port 9; the check only reads the URL.
    return QUrl(QStringLiteral("ws://127.0.0.1:9/websocket/%1-%2?nonce=%3&checksum=%4")
                    .arg(mac, serial, nonce, QString::fromUtf8(checksum)));
}

QUrl withPathAndQuery(const QString& pathAndQuery)
{
    return QUrl(QStringLiteral("ws://127.0.0.1:9") + pathAndQuery);
}

TEST(ConnectionCheck, AcceptsTheDeviceChecksumWithoutKey)
{
    const ConnectionCheck::Result result
        = ConnectionCheck().check(deviceUrl(kMac, kSerial, kNonce, nullptr));
    EXPECT_TRUE(result.accepted) << result.reason.toStdString();
    EXPECT_EQ(result.mac, kMac);
    EXPECT_EQ(result.serial, kSerial);
    EXPECT_EQ(result.nonce, kNonce);
}

TEST(ConnectionCheck, KeyedChecksumIsLowerHexHmacSha256OfMacSerialAndNonce)
{
    // The HMAC-SHA256 input is "mac-serial" followed directly by the nonce with no separator, and
    // the result is in lower-case hex.
    const QByteArray expected = QMessageAuthenticationCode::hash(
        (kMac + "-" + kSerial + kNonce).toUtf8(), kKey, QCryptographicHash::Sha256)
                                    .toHex();
    EXPECT_EQ(ConnectionCheck(kKey).expectedChecksum(kMac, kSerial, kNonce), expected);
    EXPECT_TRUE(ConnectionCheck(kKey).check(deviceUrl(kMac, kSerial, kNonce, &kKey)).accepted);
}

// The device reads its key file through the sysroot; the server reads the same bytes from the
// file given to it. Both must agree on every byte, newline included.
TEST(ConnectionCheck, AgreesWithTheDeviceServiceReadingItsKeyFile)
{
    QTemporaryDir root;
    ASSERT_TRUE(testutil::writeFile(root.filePath("config-fab/fabconfig/edm.key"), kKey));
    // ORV_SYSROOT points the device's key-file lookup into the temp dir, and it is unset again at
    // once so that no later test reads this key.
    qputenv("ORV_SYSROOT", root.path().toLocal8Bit());
    const QByteArray checksum
        = Device::setType(DEVICE_PHONE)
              ->checksum({ (kMac + "-" + kSerial).toUtf8(), kNonce.toUtf8() });
    qunsetenv("ORV_SYSROOT");
    const QUrl url(QStringLiteral("ws://127.0.0.1:9/websocket/%1-%2?nonce=%3&checksum=%4")
                       .arg(kMac, kSerial, kNonce, QString::fromUtf8(checksum)));
    EXPECT_TRUE(ConnectionCheck(kKey).check(url).accepted);
    // The same URL is refused by a server without a key, so the checksum above really was keyed.
    EXPECT_EQ(ConnectionCheck().check(url).reason, "checksum mismatch");
}

struct RefusalCase
{
    const char* name;
    QString pathAndQuery;
    const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

QString goodQuery()
{
    // The nonce and the unkeyed checksum for kMac and kSerial, percent-encoded as a query string.
    return deviceUrl(kMac, kSerial, kNonce, nullptr).query(QUrl::FullyEncoded);
}

QString goodChecksum()
{
    return QString::fromUtf8(ConnectionCheck().expectedChecksum(kMac, kSerial, kNonce));
}

RefusalCase refusal(const char* name, const QString& path, const QString& query, const char* reason)
{
    // Joins the path and the query with "?".
    return { name, path + "?" + query, reason };
}

class Refusal : public ::testing::TestWithParam<RefusalCase>
{ };

TEST_P(Refusal, NamesTheReason)
{
    const ConnectionCheck::Result result
        = ConnectionCheck().check(withPathAndQuery(GetParam().pathAndQuery));
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.reason.toStdString(), GetParam().reason);
}

const QString kPath = QStringLiteral("/websocket/001A2B3C4D5E-SN0001");

// serial_with_slash is refused even though the slash is percent-encoded. A second checksum
// parameter counts as "missing checksum" rather than either one being picked. Upper-case hex is a
// mismatch, so the comparison is exact. other_serial and other_nonce keep the checksum of the good
// identity. nonce_not_hex has the full 32 characters, 31 hex digits plus 'z', so only the
// character is wrong.
INSTANTIATE_TEST_SUITE_P(ConnectionCheck, Refusal,
    ::testing::Values(
        refusal("no_websocket_prefix", "/ws/001A2B3C4D5E-SN0001", goodQuery(), "bad path"),
        refusal("mac_with_colons", "/websocket/00:1A:2B:3C:4D:5E-SN0001", goodQuery(), "bad path"),
        refusal("short_mac", "/websocket/001A2B3C4D5-SN0001", goodQuery(), "bad path"),
        refusal("mac_not_hex", "/websocket/001A2B3C4D5G-SN0001", goodQuery(), "bad path"),
        refusal("empty_serial", "/websocket/001A2B3C4D5E-", goodQuery(), "bad path"),
        refusal("extra_segment", kPath + "/x", goodQuery(), "bad path"),
        refusal("serial_with_slash", "/websocket/001A2B3C4D5E-SN%2F0001", goodQuery(), "bad path"),
        refusal("no_nonce", kPath, "checksum=" + goodChecksum(), "bad nonce"),
        refusal("short_nonce", kPath, "nonce=" + kNonce.left(31) + "&checksum=" + goodChecksum(),
            "bad nonce"),
        refusal("nonce_not_hex", kPath, "nonce=" + kNonce.left(31) + "z&checksum=x", "bad nonce"),
        refusal("no_checksum", kPath, "nonce=" + kNonce, "missing checksum"),
        refusal("empty_checksum", kPath, "nonce=" + kNonce + "&checksum=", "missing checksum"),
        refusal("two_checksums", kPath, goodQuery() + "&checksum=" + goodChecksum(),
            "missing checksum"),
        refusal("upper_case_checksum", kPath,
            "nonce=" + kNonce + "&checksum=" + goodChecksum().toUpper(), "checksum mismatch"),
        refusal("other_serial", "/websocket/001A2B3C4D5E-SN0002", goodQuery(), "checksum mismatch"),
        refusal("other_nonce", kPath, "nonce=" + QString(32, '0') + "&checksum=" + goodChecksum(),
            "checksum mismatch")),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(ConnectionCheck, KeyedServerRefusesAnUnkeyedDevice)
{
    // A keyed server refuses both the plain checksum and one made with a different key.
    EXPECT_EQ(ConnectionCheck(kKey).check(deviceUrl(kMac, kSerial, kNonce, nullptr)).reason,
        "checksum mismatch");
    const QByteArray otherKey("other");
    EXPECT_EQ(ConnectionCheck(kKey).check(deviceUrl(kMac, kSerial, kNonce, &otherKey)).reason,
        "checksum mismatch");
}

TEST(ConnectionCheck, ExpectedMacIsComparedWithoutColonsInAnyCase)
{
    ConnectionCheck check;
    // The expected MAC is given with colons and in lower case and still matches "001A2B3C4D5E"; a
    // MAC that differs in its last digit is refused.
    check.expectMac("00:1a:2b:3c:4d:5e");
    EXPECT_TRUE(check.check(deviceUrl(kMac, kSerial, kNonce, nullptr)).accepted);
    EXPECT_EQ(
        check.check(deviceUrl("001A2B3C4D5F", kSerial, kNonce, nullptr)).reason, "unexpected mac");
}

TEST(ConnectionCheck, ExpectedSerialMustMatchExactly)
{
    ConnectionCheck check;
    check.expectSerial(kSerial);
    EXPECT_TRUE(check.check(deviceUrl(kMac, kSerial, kNonce, nullptr)).accepted);
    // Unlike the MAC, the serial is compared case-sensitively: "sn0001" is refused.
    EXPECT_EQ(check.check(deviceUrl(kMac, "sn0001", kNonce, nullptr)).reason, "unexpected serial");
}

TEST(ConnectionCheck, SerialMayHoldDashes)
{
    // The serial "SN-00-01" comes back whole, dashes included, after the 12-digit MAC.
    const ConnectionCheck::Result result
        = ConnectionCheck().check(deviceUrl(kMac, "SN-00-01", kNonce, nullptr));
    EXPECT_TRUE(result.accepted) << result.reason.toStdString();
    EXPECT_EQ(result.serial, "SN-00-01");
}

} // namespace
