#pragma once

#include "platform/bus/networkrequest.h"

#include <QDBusAbstractAdaptor>
#include <QDBusContext>
#include <QStringList>

// The D-Bus face of the module: each method is forwarded to the module's slot of the same name.
// A forwarding that fails is answered with a D-Bus error reply to the caller.
//
// Main thread (D-Bus calls are delivered there).
class ExternalProxyAdaptor : public QDBusAbstractAdaptor, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vantaro.Orvane.OrvInterface")
    Q_CLASSINFO("D-Bus Introspection",
        "  <interface name=\"com.vantaro.Orvane.OrvInterface\">\n"
        "    <method name=\"OnHttpRequest\">\n"
        "      <arg direction=\"in\" type=\"(iiisui)\" name=\"request\"/>\n"
        "      <annotation value=\"NetWorkRequest\" "
        "name=\"org.qtproject.QtDBus.QtTypeName.In0\"/>\n"
        "    </method>\n"
        "    <method name=\"command_test\">\n"
        "      <arg direction=\"out\" type=\"s\"/>\n"
        "      <arg direction=\"in\" type=\"s\" name=\"method\"/>\n"
        "      <arg direction=\"in\" type=\"as\" name=\"args\"/>\n"
        "    </method>\n"
        "    <method name=\"reloadCmdFile\">\n"
        "      <arg direction=\"out\" type=\"i\"/>\n"
        "      <arg direction=\"in\" type=\"as\" name=\"type\"/>\n"
        "    </method>\n"
        "    <method name=\"loadPlugins\">\n"
        "      <arg direction=\"in\" type=\"as\" name=\"plugins\"/>\n"
        "      <arg direction=\"in\" type=\"b\" name=\"force\"/>\n"
        "    </method>\n"
        "    <method name=\"unloadPlugins\">\n"
        "      <arg direction=\"in\" type=\"as\" name=\"plugins\"/>\n"
        "    </method>\n"
        "  </interface>\n")
public:
    explicit ExternalProxyAdaptor(QObject* parent);

public slots:
    void OnHttpRequest(NetWorkRequest request);
    QString command_test(QString method, QStringList args);
    void loadPlugins(QStringList plugins, bool force);
    int reloadCmdFile(QStringList type);
    void unloadPlugins(QStringList plugins);

private:
    void failed(const char* method);
};
