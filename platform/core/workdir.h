#pragma once

#include <QString>

// The directory "/tmp/edm_tmp/" (under the sysroot) where the remote actions write the files they
// produce. The agent runs as root and /tmp is writable by everyone, so another local user could
// create the directory first, or a symbolic link in its place, and redirect root's writes. A
// directory is therefore written into only when it is a real directory owned by the agent's user
// and writable by nobody else. It is created 0755 and the produced files are made 0644: the upload
// module, which may run as another user, reads them.
namespace orv {

// The device path of the working directory, with its trailing "/".
extern const char kWorkDir[];

// Creates the working directory with mode 0755 when it is missing, whatever the process's umask.
// A directory that is already there is left as it is, whatever it is (see isPrivateDir). False
// when it cannot be made.
bool createWorkDir();

// Makes a file the agent produced readable by everyone (0644), whatever the umask it was made
// under (the unit's is 0077); not when `path` is a link or no regular file. Logged when it fails.
void shareProducedFile(const QString& path);

// Whether `path` (a path on this machine, already resolved under the sysroot) is a directory, not
// a symbolic link, owned by this process's effective user and not writable by group or others;
// *reason says why not.
bool isPrivateDir(const QString& path, QString* reason);

} // namespace orv
