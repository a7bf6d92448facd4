/*
 * Prefixes absolute device paths with ORV_SYSROOT when it is set.
 */
#include "platform/core/sysroot.h"

#include <QDir>

namespace orv {

QString devicePath(const QString& absolutePath)
{
    const QString root = QString::fromLocal8Bit(qgetenv("ORV_SYSROOT"));
    if (root.isEmpty() || !absolutePath.startsWith(QLatin1Char('/')))
        return absolutePath;
    QString joined = root;
    // Trailing slashes go, so "/sys/" and "/log" give "/sys/log".
    while (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    return joined + absolutePath;
}

} // namespace orv
