/*
 * Turns the kernel's rtnetlink notifications into Qt signals. The constructor opens a non-blocking
 * netlink route socket, binds it to the link and IPv4/IPv6 address groups, and lets a
 * QSocketNotifier call onReadable whenever it has data. onReadable reads buffers, hands each to
 * the static parse, which copies the bytes into aligned storage and walks the netlink messages,
 * and emits one signal per event found. If the socket cannot be opened or bound, a warning is
 * logged, m_fd stays -1, no notifier is made and no signal is emitted.
 */
#include "connection/addresswatch.h"

#include "platform/core/orvlogger.h"

#include <QSocketNotifier>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One read holds a burst of changes; more is read at the next notification.
constexpr size_t kReadBytes = 32 * 1024;

// Decodes one attribute payload: exactly 4 bytes for AF_INET, read as big-endian, or exactly 16
// bytes for AF_INET6; any other family or size gives a null address, which the callers treat as no
// address.
QHostAddress addressOf(int family, const void* data, size_t size)
{
    if (family == AF_INET && size == 4)
        return QHostAddress(qFromBigEndian<quint32>(data));
    if (family == AF_INET6 && size == 16)
        return QHostAddress(static_cast<const quint8*>(data));
    return QHostAddress();
}

// The address of an RTM_NEWADDR or RTM_DELADDR: the local one where the message names one (it
// differs from IFA_ADDRESS on point-to-point links), else IFA_ADDRESS.
QHostAddress addressOf(const nlmsghdr* header)
{
    // A message too short to hold an ifaddrmsg yields no address before NLMSG_DATA is read.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
        return QHostAddress();
    const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
    // IFA_PAYLOAD is the length after the ifaddrmsg; RTA_NEXT takes each attribute's length off it
    // and RTA_OK stops the walk when the next attribute would not fit in what remains.
    int length = int(IFA_PAYLOAD(header));
    QHostAddress local, address;
    for (const rtattr* attribute = IFA_RTA(message); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        const QHostAddress value
            = addressOf(message->ifa_family, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
        if (attribute->rta_type == IFA_LOCAL)
            local = value;
        else if (attribute->rta_type == IFA_ADDRESS)
            address = value;
    }
    // A message that carries both attributes yields IFA_LOCAL; one that carries neither yields a
    // null address.
    return local.isNull() ? address : local;
}

} // namespace

AddressWatch::AddressWatch(QObject* parent)
    : QObject(parent)
{
    // Non-blocking, so the recv loop in onReadable returns once the socket is drained instead of
    // blocking the main thread.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    // Link messages are subscribed to for the up/running check in parse; address messages for both
    // families feed the add and remove events.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        orvWarning(QStringLiteral("address changes are not watched: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
        // A socket that was opened but not bound is closed here, since m_fd is left at -1 and the
        // destructor would not close it.
        if (fd >= 0)
            ::close(fd);
        return;
    }
    m_fd = fd;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &AddressWatch::onReadable);
}

// The notifier is deleted before the descriptor it watches is closed.
AddressWatch::~AddressWatch()
{
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

QList<AddressWatch::Event> AddressWatch::parse(const char* data, size_t size)
{
    QList<Event> events;
    // The headers are read in place, so they must lie where their type may lie.
    const size_t bytes = qMin(size, kReadBytes);
    // Rounded up to whole 8-byte words: 20 bytes, for example, take 3 words (24 bytes), and the
    // zeroed tail lies past `bytes`, where the walk never reads.
    std::vector<quint64> aligned((bytes + sizeof(quint64) - 1) / sizeof(quint64));
    if (bytes > 0)
        std::memcpy(aligned.data(), data, bytes);
    // Walked by hand rather than with NLMSG_OK/NLMSG_NEXT, whose signed length clang warns about.
    const char* base = reinterpret_cast<const char*>(aligned.data());
    // A message is looked at only when a whole nlmsghdr is left to read.
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= bytes;) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(base + offset);
        // A length shorter than a header, which includes 0 and would keep the offset in place for
        // good, or longer than what is left, ends the walk and drops the rest of the read.
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > bytes - offset)
            break;
        // The offset moves past this message, rounded up to 4 bytes (a length of 42 moves it by
        // 44), before the switch, so every case can simply break; an offset rounded past `bytes`
        // ends the loop.
        offset += NLMSG_ALIGN(header->nlmsg_len);
        switch (header->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR: {
            const QHostAddress address = addressOf(header);
            // Messages whose address could not be read produce no event.
            if (!address.isNull())
                events << Event { header->nlmsg_type == RTM_NEWADDR ? Event::AddressAdded
                                                                    : Event::AddressRemoved,
                    address, 0 };
            break;
        }
        // Only a link that is both up and running produces LinkUp; a link going down produces
        // nothing.
        case RTM_NEWLINK: {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                break;
            const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
            // The interface index is passed on as the event's link; the address stays null.
            if ((link->ifi_flags & IFF_UP) && (link->ifi_flags & IFF_RUNNING))
                events << Event { Event::LinkUp, QHostAddress(), link->ifi_index };
            break;
        }
        default:
            break;
        }
    }
    return events;
}

void AddressWatch::onReadable()
{
    // Static, so the 32 KiB buffer is not on the stack; parse copies what it needs before the next
    // recv overwrites it.
    static char buffer[kReadBytes];
    // At most 16 reads per notification; data still queued keeps the socket readable, so the
    // notifier fires again at the next turn of the event loop.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        // An interrupted read is retried, and still counts toward the 16.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOBUFS) {
            // The kernel dropped messages of a long burst; what follows is read as usual.
            orvDebug(QStringLiteral("address changes: some were lost in a burst"));
            continue;
        }
        // Zero bytes, or any error other than EINTR and ENOBUFS (EAGAIN once drained), ends this
        // round.
        if (n <= 0)
            return;
        for (const Event& event : parse(buffer, size_t(n))) {
            switch (event.kind) {
            case Event::AddressAdded:
                emit addressAdded(event.address);
                break;
            case Event::AddressRemoved:
                emit addressRemoved(event.address);
                break;
            case Event::LinkUp:
                emit linkUp(event.link);
                break;
            }
        }
    }
}
