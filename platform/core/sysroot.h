#pragma once

#include <QString>

namespace orv {

// Resolves an absolute device path ("/log/Reset.log") under ORV_SYSROOT. With ORV_SYSROOT unset
// or empty the path is returned unchanged, as on the phone. Nothing else knows the prefix.
QString devicePath(const QString& absolutePath);

} // namespace orv
