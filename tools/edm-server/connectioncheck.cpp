/*
 * Checks a device's WebSocket request URL in a fixed order. First the path must give a
 * 12-hex-digit MAC and a serial, matching those set with expectMac and expectSerial when they are
 * set. Then the query must carry exactly one nonce of 32 hex digits and exactly one non-empty
 * checksum equal to expectedChecksum. The first step that fails gives the refusal reason, and on
 * success the Result holds the mac, serial and nonce as the request wrote them.
 */
#include "connectioncheck.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QUrlQuery>

namespace {

// The serial is the rest of the last path segment; the MAC never contains "-".
const QRegularExpression kPath(QStringLiteral("^/websocket/([0-9A-Fa-f]{12})-([^/]+)$"));
const QRegularExpression kNonce(QStringLiteral("^[0-9A-Fa-f]{32}$"));

// The checksum proves knowledge of the key; do not let the comparison time tell how much of a
// guess was right.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    // Only the length can show in the timing. For inputs of equal length every byte is visited and
    // the differences are ORed together, so the loop never stops early.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

// One value or none: a second "checksum" would make it unclear which one was checked.
std::optional<QString> singleItem(const QUrlQuery& query, const QString& key)
{
    // A key that is absent or given twice yields no value, and the caller refuses the request.
    const QStringList values = query.allQueryItemValues(key, QUrl::FullyDecoded);
    if (values.size() != 1)
        return std::nullopt;
    return values.first();
}

QString withoutColons(QString mac)
{
    // "AA:BB:CC:DD:EE:FF" becomes "AABBCCDDEEFF", the form the path carries.
    return mac.remove(QLatin1Char(':'));
}

} // namespace

ConnectionCheck::ConnectionCheck(std::optional<QByteArray> key)
    : m_key(std::move(key))
{ }

void ConnectionCheck::expectMac(const QString& mac)
{
    m_expectedMac = withoutColons(mac);
}

void ConnectionCheck::expectSerial(const QString& serial)
{
    m_expectedSerial = serial;
}

ConnectionCheck::Result ConnectionCheck::check(const QUrl& requestUrl) const
{
    // The identity is checked first, so a wrong device is refused before any hashing.
    Result result = checkIdentity(requestUrl.path(QUrl::FullyDecoded));
    if (!result.accepted)
        return result;

    const QUrlQuery query(requestUrl);
    const std::optional<QString> nonce = singleItem(query, QStringLiteral("nonce"));
    if (!nonce || !kNonce.match(*nonce).hasMatch())
        return refuse(QStringLiteral("bad nonce"));
    const std::optional<QString> checksum = singleItem(query, QStringLiteral("checksum"));
    if (!checksum || checksum->isEmpty())
        return refuse(QStringLiteral("missing checksum"));
    // The comparison is byte for byte, so a checksum must be lower-case hex, as toHex writes it.
    // The MAC goes into the digest in the letter case the path used.
    if (!sameBytes(checksum->toUtf8(), expectedChecksum(result.mac, result.serial, *nonce)))
        return refuse(QStringLiteral("checksum mismatch"));
    result.nonce = *nonce;
    return result;
}

QByteArray ConnectionCheck::expectedChecksum(
    const QString& mac, const QString& serial, const QString& nonce) const
{
    // Lower-case hex of the digest of the parts one after the other.
    const QByteArray data = (mac + QLatin1Char('-') + serial + nonce).toUtf8();
    // For example, MAC AABBCCDDEEFF, serial S1 and nonce N hash the text "AABBCCDDEEFF-S1"
    // followed by N, using the key as the HMAC key when one is set.
    if (m_key)
        return QMessageAuthenticationCode::hash(data, *m_key, QCryptographicHash::Sha256).toHex();
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

ConnectionCheck::Result ConnectionCheck::refuse(const QString& reason)
{
    Result result;
    result.reason = reason;
    return result;
}

ConnectionCheck::Result ConnectionCheck::checkIdentity(const QString& path) const
{
    const QRegularExpressionMatch match = kPath.match(path);
    if (!match.hasMatch())
        return refuse(QStringLiteral("bad path"));
    Result result;
    result.mac = match.captured(1);
    result.serial = match.captured(2);
    // An empty expectation accepts any MAC; otherwise letter case is ignored. The serial below, by
    // contrast, must match exactly.
    if (!m_expectedMac.isEmpty() && result.mac.compare(m_expectedMac, Qt::CaseInsensitive) != 0)
        return refuse(QStringLiteral("unexpected mac"));
    if (!m_expectedSerial.isEmpty() && result.serial != m_expectedSerial)
        return refuse(QStringLiteral("unexpected serial"));
    result.accepted = true;
    return result;
}
