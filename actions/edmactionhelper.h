#pragma once

#include "actions/edmactiontype.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <shared_mutex>

// The command table of the remote actions: per action type (its decimal text, "2" for a reboot)
// the command lines, directories and parameters its runner uses. Loaded from the command file
// when there is one, otherwise the built-in defaults; reloaded when the configuration store asks
// for "DeviceEdmDignoseCmdCfg".
//
// Singleton (factory::getInstance). It may be first used on a bus reader, a thread without an
// event loop; it moves itself to the main thread when it is created, so that the queued reload
// requests reach it wherever it was created. The table is replaced there and read from every
// thread: both take m_lock, and readers get copies.
class EdmActionHelper : public QObject
{
    Q_OBJECT
public:
    // The device path of the command file.
    static const char kCommandFile[];
    // The file type that names the command file in a reload request.
    static const char kFileType[];
    // Command files above this size are not read (the table is then empty, as for a file that is
    // not a JSON object).
    static constexpr qint64 kMaxFileBytes = 1 << 20;

    // Loads the table from the command file (under the sysroot).
    EdmActionHelper();

    // Makes the table from the file at `path` (a path on this machine): the defaults when there
    // is no such file or it cannot be read, else its content, which replaces the defaults as a
    // whole, and an empty table when that is not a JSON object.
    void load(const QString& path);

    // The entry of one action type, empty when the table has none.
    QVariantMap entry(EdmActionType type) const;
    QVariantMap table() const;

    static QVariantMap defaultTable();

public slots:
    void onLoadfileReq(const QStringList& fileTypeList);

private:
    void setTable(QVariantMap table);

    mutable std::shared_mutex m_lock;
    QVariantMap _cmdTable;
};
