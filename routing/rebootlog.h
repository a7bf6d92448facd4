#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

// The reason of the last reboot, from the reboot log another component of the phone writes
// ("/log/Reset.log" under the sysroot). Only the end of the last line is looked at: its last
// two colon-separated parts are the owner and the reason, when the line has more than four.
//
// Stateless; read by the bus reader that builds the device report.
class RebootLog
{
public:
    // Only the last kTailBytes of the file are read, so a log that is never rotated, or one line
    // without an end, costs no more than that. A last line longer than that is cut to its end.
    static constexpr qint64 kTailBytes = 4096;

    // ReportLastRebootReasonReq's JSON form: `seq`, "owner=<owner>,reason=<reason>" and the time
    // of the report, not of the reboot (the server has always been sent that).
    static QJsonObject reason(const QString& id, const QDateTime& nowUtc);

    // The last line of the file, without its end, up to the first NUL byte; empty when the file
    // is missing or unreadable, or is no regular file (a link, a FIFO), which is logged.
    static QString lastLine(const QString& path);
    // "owner=...,reason=..." for a line; "unknow" for both when it has four parts or fewer.
    static QString ownerAndReason(const QString& line);
};
