#pragma once

#include "platform/registry/plugin.h"

#include <QPluginLoader>
#include <QString>

// One plugin library, loaded through QPluginLoader. The library is unloaded, and its root object
// deleted, when the PluginLibs goes away; PluginManager keeps it while the plugin is loaded and
// every Plugin pointer it hands out keeps it too, so no caller is left with a pointer into
// unmapped code.
class PluginLibs
{
public:
    explicit PluginLibs(const QString& fileName);
    ~PluginLibs();
    PluginLibs(const PluginLibs&) = delete;
    PluginLibs& operator=(const PluginLibs&) = delete;

    // Loads the library and returns its root object as a Plugin. Null when the library cannot
    // be loaded or its root object is not a Plugin; errorString() then says why.
    Plugin* load();
    QString errorString() const { return m_error; }
    QString fileName() const { return m_loader.fileName(); }

private:
    QPluginLoader m_loader;
    QString m_error;
};
