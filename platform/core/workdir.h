#pragma once

#include <QString>

// The directory "/tmp/edm_tmp/" (under the sysroot) where the remote actions write the files they
// produce. The agent runs as root and /tmp is writable by everyone, so another local user could
// create the directory first, or a symbolic link in its place, and redirect root's writes. The
// directory is therefore created private (0700), and a directory is written into only when it is
// a real directory owned by the agent's user and writable by nobody else.
namespace orv {

// The device path of the working directory, with its trailing "/".
extern const char kWorkDir[];

// Creates the working directory with mode 0700 when it is missing. A directory that is already
// there is left as it is, whatever it is (see isPrivateDir). False when it cannot be made.
bool createWorkDir();

// Whether `path` (a path on this machine, already resolved under the sysroot) is a directory, not
// a symbolic link, owned by this process's effective user and not writable by group or others;
// *reason says why not.
bool isPrivateDir(const QString& path, QString* reason);

} // namespace orv
