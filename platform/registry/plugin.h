#pragma once

#include <QtPlugin>

// What a plugin of the agent implements. A plugin is a Qt plugin (Q_PLUGIN_METADATA with
// OrvPlugin_iid, Q_INTERFACES(Plugin)) whose root object derives from QObject and Plugin, or an
// object that a factory registered with PluginManager creates inside the process.
//
// PluginManager calls start() once after loading and stop() once before unloading, both on the
// main thread. The root object of a library plugin belongs to its library: it is deleted when
// the library is unloaded, never through a Plugin pointer. Unloading really unmaps the library,
// so whatever a plugin registers elsewhere (connections, Qt meta types, callbacks) must be
// undone by stop() or its destructor.
class Plugin
{
public:
    virtual ~Plugin() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
};

#define OrvPlugin_iid "com.vantaro.Orvane.Plugin/1.0"
Q_DECLARE_INTERFACE(Plugin, OrvPlugin_iid)
