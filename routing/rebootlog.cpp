#include "routing/rebootlog.h"

#include "platform/core/orvlogger.h"
#include "platform/core/outsidefile.h"
#include "platform/core/sysroot.h"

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
    // Written by another component: a link or a FIFO in its place is not followed or waited on.
    const OutsideFile file(path);
    if (!file.isOpen()) {
        if (!file.missing())
            orvWarning(QStringLiteral("reboot log %1 not read: %2").arg(path, file.error()));
        return QString();
    }
    const qint64 size = file.size();
    QByteArray tail = file.read(qMax<qint64>(0, size - kTailBytes), kTailBytes);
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
