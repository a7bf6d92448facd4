/*
 * Reads the plugin list file into a name-to-library table and answers lookups from it. load()
 * clears the table, resolves the list's device path, passes each line through parseLine() and logs
 * skipped lines and repeated names. pluginPath() and contains() only read the table, so they find
 * nothing until load() has run.
 */
#include "platform/registry/pluginhelper.h"

#include "platform/core/orvlogger.h"
#include "platform/core/sysroot.h"

#include <QFile>
#include <QString>
#include <QTextStream>

namespace {

// One line of the list without its comment, split into name and path. False for a line that
// is blank or a comment only; `broken` tells a line that should have been an entry.
bool parseLine(QString line, QString* name, QString* path, bool* broken)
{
    *broken = false;
    // The first '#' anywhere on the line cuts it off, even one inside a path.
    const int comment = line.indexOf(QLatin1Char('#'));
    if (comment >= 0)
        line.truncate(comment);
    line = line.trimmed();
    if (line.isEmpty())
        return false;
    // The line is split at the first '=': "a = b=c" gives name "a" and path "b=c", while "net"
    // alone or "= x" is broken.
    const int equals = line.indexOf(QLatin1Char('='));
    if (equals < 0) {
        *broken = true;
        return false;
    }
    *name = line.left(equals).trimmed();
    *path = line.mid(equals + 1).trimmed();
    *broken = name->isEmpty() || path->isEmpty();
    return !*broken;
}

} // namespace

PluginHelper::PluginHelper(const std::string& listPath)
    : m_listPath(listPath)
{ }

bool PluginHelper::load(const std::string& path)
{
    // The table is cleared first, so every failing return below leaves it empty.
    m_plugins.clear();
    const QString listPath
        = orv::devicePath(QString::fromStdString(path.empty() ? m_listPath : path));
    QFile file(listPath);
    if (!file.exists()) {
        orvInfo(
            QStringLiteral("plugin list %1 does not exist; no plugins are listed").arg(listPath));
        return false;
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        orvError(
            QStringLiteral("cannot read plugin list %1: %2").arg(listPath, file.errorString()));
        return false;
    }
    QTextStream in(&file);
    in.setCodec("UTF-8");
    // Every line is counted, blank and comment lines too, so the logged numbers match the file.
    int lineNumber = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        ++lineNumber;
        QString name;
        QString library;
        bool broken = false;
        if (parseLine(line, &name, &library, &broken)) {
            // A repeated name makes `second` false, and the later path has already replaced the
            // earlier one.
            const auto inserted
                = m_plugins.insert_or_assign(name.toStdString(), library.toStdString());
            if (!inserted.second)
                orvWarning(QStringLiteral("plugin list %1 line %2: plugin %3 is listed again; "
                                          "this line replaces the earlier one")
                               .arg(listPath)
                               .arg(lineNumber)
                               .arg(name));
        } else if (broken) {
            orvWarning(QStringLiteral("plugin list %1 line %2: expected \"name = library path\", "
                                      "line skipped: %3")
                           .arg(listPath)
                           .arg(lineNumber)
                           .arg(line.trimmed()));
        }
    }
    orvDebug(QStringLiteral("plugin list %1: %2 entries").arg(listPath).arg(m_plugins.size()));
    return true;
}

std::string PluginHelper::pluginPath(const std::string& name) const
{
    const auto it = m_plugins.find(name);
    // The result is empty only for an unlisted name, because parseLine never accepts an empty
    // path.
    return it == m_plugins.end() ? std::string() : it->second;
}

bool PluginHelper::contains(const std::string& name) const
{
    return m_plugins.count(name) != 0;
}
