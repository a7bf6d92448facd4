#pragma once

#include <QString>

// The files that screen capture and log export leave in their directory,
// "<12 hex digits>_<yyyyMMddhhmmss>.jpg" (".bmp", ".tgz"). They stay after their upload is
// requested, since the upload module may still be reading them, so a fleet that collects pictures
// and logs regularly would fill the directory, a tmpfs on most phones. Before a new file is made,
// the oldest of them are removed: at most kKeptFiles - 1 stay, the new one making kKeptFiles, and
// no more than kKeptBytes in all, but the newest always stays (its upload may be running). Files
// of any other name, and anything that is no regular file, are never touched.
//
// Stateless; any thread.
class ProducedFiles
{
public:
    static constexpr int kKeptFiles = 4;
    static constexpr qint64 kKeptBytes = 32 * 1024 * 1024;

    // Whether `name` (a file name, no directory) is one that the agent produces.
    static bool isProduced(const QString& name);

    // Removes the oldest produced files of `dir` (a path on this machine) beyond the bounds.
    static void makeRoom(const QString& dir);
};
