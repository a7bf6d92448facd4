#pragma once

#include <QMap>
#include <QObject>
#include <QString>

enum ProxyDevice : int32_t {
    PROXY_DEVICE_EDM = 0,
};

enum ProxyType : int32_t {
    PROXY_WS = 0,
    PROXY_WSS = 1,
};

// A connection object created by ProxyManager for a device. Keeps the URL it connects to.
class Proxy : public QObject
{
    Q_OBJECT
public:
    explicit Proxy(const QString& url, QObject* parent = nullptr)
        : QObject(parent)
        , m_url(url)
    { }

    QString url() const { return m_url; }

    // Opens the connection with `url`; an empty URL keeps the stored one.
    virtual void connectToServer(QString url) = 0;
    virtual QString generateUrl() = 0;
    virtual void initSslConfig(QString cert, QString key, QString caDir) = 0;
    // Whether the connection is up, on its way up or down, or waiting for its next attempt: then
    // only its own schedule decides when it tries again.
    virtual bool isPursuing() const { return false; }

public slots:
    virtual void onSettingsChanged(QMap<QString, QString> changed) = 0;

protected:
    QString m_url;
};
