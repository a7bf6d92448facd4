#pragma once

#include <QMap>
#include <QObject>
#include <QString>

#include <bitset>
#include <mutex>

// Per SIP account: registered on the primary and on the failover server (accounts 1-12), and
// whether the account's state has been reported since its settings last changed (accounts 1-8).
// Indices outside those ranges are ignored by writes and read as false.
//
// onSettingsChanged runs on the main thread; the other operations on the bus readers. One
// mutex guards both bit sets.
class AccountManager : public QObject
{
    Q_OBJECT
public:
    // Returns whether the account's overall state (registered on either server) changed.
    bool setRegState(unsigned int index, bool registered, bool onFailover);
    bool isRegistered(unsigned int index) const;
    void setReported(unsigned int index, bool value);
    bool isReported(unsigned int index) const;

public slots:
    // Clears the reported flag of every account whose URI, enable flag, password or server
    // address changed.
    void onSettingsChanged(const QMap<QString, QString>& settings);

private:
    bool overall(unsigned int index) const;

    mutable std::mutex m_lock;
    std::bitset<24> regBits;
    std::bitset<8> reportedBits;
};
