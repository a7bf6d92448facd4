#include "routing/rebootlog.h"

#include "platform/core/orvlogger.h"
#include "platform/core/sysroot.h"

#include <QFile>
#include <QStringList>

QJsonObject RebootLog::reason(const QString& id, const QDateTime& nowUtc)
{
    return { { QStringLiteral("seq"), id },
        { QStringLiteral("reason"),
            ownerAndReason(lastLine(orv::devicePath(QStringLiteral("/log/Reset.log")))) },
        { QStringLiteral("rebootTime"),
            nowUtc.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss:zzz")) } };
}

QString RebootLog::lastLine(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const qint64 size = file.size();
    if (size > kTailBytes)
        file.seek(size - kTailBytes);
    QByteArray tail = file.read(kTailBytes);
    // A line is its text and its end: the end of the file's last line opens no new line.
    if (tail.endsWith('\n'))
        tail.chop(1);
    const int start = tail.lastIndexOf('\n') + 1;
    if (start == 0 && size > kTailBytes)
        orvWarning(
            QStringLiteral("reboot log %1: last line longer than %2 bytes, only its end is read")
                .arg(path)
                .arg(kTailBytes));
    const QByteArray line = tail.mid(start);
    return QString::fromUtf8(line.constData(), int(qstrnlen(line.constData(), uint(line.size()))));
}

QString RebootLog::ownerAndReason(const QString& line)
{
    QString owner = QStringLiteral("unknow");
    QString reason = owner;
    const QStringList parts = line.split(QLatin1Char(':'));
    if (parts.size() > 4) {
        owner = parts.at(parts.size() - 2).trimmed();
        reason = parts.last().trimmed();
    }
    return QStringLiteral("owner=%1,reason=%2").arg(owner, reason);
}
