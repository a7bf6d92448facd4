#include "platform/registry/pluginlibs.h"

#include "platform/core/orvlogger.h"

PluginLibs::PluginLibs(const QString& fileName)
    : m_loader(fileName)
{
    // QPluginLoader keeps a library mapped after unload() unless told otherwise. Here an unload
    // is meant to drop the code too, so that a forced reload runs the library now on disk.
    m_loader.setLoadHints(QLibrary::LoadHints());
}

PluginLibs::~PluginLibs()
{
    // unload() only counts down while another loader still holds the same library.
    if (m_loader.isLoaded() && !m_loader.unload())
        orvDebug(QStringLiteral("plugin library %1 stays loaded for another user")
                     .arg(m_loader.fileName()));
}

Plugin* PluginLibs::load()
{
    QObject* root = m_loader.instance();
    if (!root) {
        // Some of Qt's texts end in a line break; the log wants one line per message.
        m_error = m_loader.errorString().trimmed();
        return nullptr;
    }
    Plugin* plugin = qobject_cast<Plugin*>(root);
    if (!plugin) {
        m_error = QStringLiteral("its root object %1 does not implement %2")
                      .arg(QLatin1String(root->metaObject()->className()),
                          QLatin1String(OrvPlugin_iid));
        m_loader.unload();
    }
    return plugin;
}
