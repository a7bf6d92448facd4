/*
 * Creates the working directory, makes produced files readable by all, and checks whether a
 * directory is private before anything is written into it.
 */
#include "platform/core/workdir.h"

#include "platform/core/orvlogger.h"
#include "platform/core/outsidefile.h"
#include "platform/core/sysroot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace orv {

const char kWorkDir[] = "/tmp/edm_tmp/";

bool createWorkDir()
{
    const QString dir = devicePath(QString::fromLatin1(kWorkDir));
    // Only the working directory itself is private; a missing parent (a fresh sysroot) is made
    // as usual.
    QDir().mkpath(QFileInfo(QDir::cleanPath(dir)).absolutePath());
    const QByteArray name = QFile::encodeName(dir);
    // An existing entry counts as success untouched; isPrivateDir must vet it before use.
    if (::mkdir(name.constData(), 0755) != 0)
        return errno == EEXIST;
    // mkdir applies the umask (the unit's is 0077); the upload module must read the files.
    ::chmod(name.constData(), 0755);
    return true;
}

void shareProducedFile(const QString& path)
{
    const OutsideFile file(path);
    if (!file.isOpen())
        orvWarning(
            QStringLiteral("%1 is not made readable for its upload: %2").arg(path, file.error()));
    else if (::fchmod(file.descriptor(), 0644) != 0)
        orvWarning(QStringLiteral("%1 is not made readable for its upload: %2")
                       .arg(path, qt_error_string(errno)));
}

bool isPrivateDir(const QString& path, QString* reason)
{
    struct stat info = {};
    // lstat does not follow a link, so the link itself is seen and refused below.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        *reason = qt_error_string(errno);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        *reason = QStringLiteral("it is a symbolic link");
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *reason = QStringLiteral("it is not a directory");
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        *reason
            = QStringLiteral("it belongs to user %1, not to %2").arg(info.st_uid).arg(::geteuid());
        return false;
    }
    // Mode 0755 passes; 0775 or 0757 is refused.
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        *reason
            = QStringLiteral("others may write to it (mode %1)").arg(info.st_mode & 07777, 0, 8);
        return false;
    }
    return true;
}

} // namespace orv
