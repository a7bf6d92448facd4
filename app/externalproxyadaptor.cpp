#include "app/externalproxyadaptor.h"

#include "platform/core/orvlogger.h"

#include <QDebug>

ExternalProxyAdaptor::ExternalProxyAdaptor(QObject* parent)
    : QDBusAbstractAdaptor(parent)
{
    setAutoRelaySignals(true);
}

// The module is the adaptor's parent and has every slot, so this is not expected to happen. An
// exception thrown here would unwind through Qt's D-Bus dispatch and end the process; the caller
// gets an error reply instead.
void ExternalProxyAdaptor::failed(const char* method)
{
    qDebug() << "Adaptor::invokeMethod failed:" << method;
    const QString message = QStringLiteral("Adaptor::invokeMethod failed: ") + method;
    orvError(message);
    if (calledFromDBus())
        sendErrorReply(QDBusError::Failed, message);
}

void ExternalProxyAdaptor::OnHttpRequest(NetWorkRequest request)
{
    if (!QMetaObject::invokeMethod(parent(), "OnHttpRequest", Q_ARG(NetWorkRequest, request)))
        failed("OnHttpRequest");
}

QString ExternalProxyAdaptor::command_test(QString method, QStringList args)
{
    QString result;
    if (!QMetaObject::invokeMethod(parent(), "command_test", Q_RETURN_ARG(QString, result),
            Q_ARG(QString, method), Q_ARG(QStringList, args)))
        failed("command_test");
    return result;
}

void ExternalProxyAdaptor::loadPlugins(QStringList plugins, bool force)
{
    if (!QMetaObject::invokeMethod(
            parent(), "loadPlugins", Q_ARG(QStringList, plugins), Q_ARG(bool, force)))
        failed("loadPlugins");
}

int ExternalProxyAdaptor::reloadCmdFile(QStringList type)
{
    if (!QMetaObject::invokeMethod(parent(), "reloadCmdFile", Q_ARG(QStringList, type)))
        failed("reloadCmdFile");
    return 0;
}

void ExternalProxyAdaptor::unloadPlugins(QStringList plugins)
{
    if (!QMetaObject::invokeMethod(parent(), "unloadPlugins", Q_ARG(QStringList, plugins)))
        failed("unloadPlugins");
}
