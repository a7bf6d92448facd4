/*
 * Prunes the files that the agent itself produced in a directory. makeRoom() takes the names that
 * isProduced() accepts and keeps only those that lstat reports as regular files, so symbolic links
 * are skipped. It sorts them newest first and unlinks those beyond the count and byte bounds,
 * always sparing the newest.
 */
#include "actions/producedfiles.h"

#include "platform/core/orvlogger.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Produced
{
    QString path;
    qint64 bytes;
    timespec modified;
};

bool newerThan(const Produced& a, const Produced& b)
{
    if (a.modified.tv_sec != b.modified.tv_sec)
        return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec)
        return a.modified.tv_nsec > b.modified.tv_nsec;
    // Equal time stamps fall back to the path, compared in descending order, so the order is total
    // and repeatable.
    return a.path > b.path; // the later time stamp in the name
}

} // namespace

bool ProducedFiles::isProduced(const QString& name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-Fa-f]{12}_[0-9]{14}\\.(jpg|bmp|tgz)$"));
    return pattern.match(name).hasMatch();
}

void ProducedFiles::makeRoom(const QString& dir)
{
    std::vector<Produced> files;
    for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!isProduced(name))
            continue;
        const QString path = QDir(dir).filePath(name);
        struct stat info = {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        files.push_back({ path, qint64(info.st_size), info.st_mtim });
    }
    std::sort(files.begin(), files.end(), newerThan);
    qint64 kept = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        kept += files[i].bytes;
        const bool newest = i == 0;
        // The running total includes every file from the newest on. With kKeptFiles 4, indices 1
        // and 2 stay while the total is within kKeptBytes; index 3 and later are always removed.
        // Once the total exceeds the bound, every later file goes too, even when the newest file
        // alone exceeds it.
        if (newest || (int(i) + 1 < kKeptFiles && kept <= kKeptBytes))
            continue;
        if (::unlink(QFile::encodeName(files[i].path).constData()) == 0)
            orvInfo(QStringLiteral("removed %1 (%2 bytes) to make room for a new file")
                        .arg(files[i].path)
                        .arg(files[i].bytes));
    }
}
