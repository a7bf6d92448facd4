/*
 * Answers the status interface's Get call with the shared ConnectionStatus turned into a map,
 * given the client's current reason for having no connection.
 */
#include "app/externalproxystatusadaptor.h"

#include "connection/connectionstatus.h"
#include "connection/edmclient.h"
#include "platform/core/factory.h"

const char ExternalProxyStatusAdaptor::kInterface[] = "com.vantaro.Orvane.ExternalProxy.Status";

ExternalProxyStatusAdaptor::ExternalProxyStatusAdaptor(QObject* module)
    : QDBusAbstractAdaptor(module)
{ }

QVariantMap ExternalProxyStatusAdaptor::Get()
{
    return factory::getInstance<ConnectionStatus>()->toMap(EdmClient::noConnectionReason());
}
