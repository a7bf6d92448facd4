#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>

class QSocketNotifier;

// The kernel's word on the phone's addresses and links (rtnetlink): an address that goes away,
// an address that comes, a link that comes up. The connection uses it to leave a socket whose
// local address is gone at once, instead of holding it until TCP gives up (minutes, or never
// without keepalive), and to make a waiting attempt at once when the network comes back.
//
// Main thread: a QSocketNotifier reads the netlink socket. Without a netlink socket (another
// kernel), nothing is announced and the connection keeps its schedule alone.
class AddressWatch : public QObject
{
    Q_OBJECT
public:
    struct Event
    {
        enum Kind { AddressAdded, AddressRemoved, LinkUp };
        Kind kind;
        QHostAddress address; // AddressAdded, AddressRemoved
        int link = 0; // the interface index
    };

    explicit AddressWatch(QObject* parent = nullptr);
    ~AddressWatch() override;

    // The events of one read of the netlink socket; whatever is malformed or of another kind is
    // skipped. Pure; any thread.
    static QList<Event> parse(const char* data, size_t size);

signals:
    void addressAdded(const QHostAddress& address);
    void addressRemoved(const QHostAddress& address);
    void linkUp(int link);

private:
    void onReadable();

    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
};
