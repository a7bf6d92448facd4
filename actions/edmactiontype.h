#pragma once

#include <QMetaType>

// The remote action types, numbered as the schema's ActionType. Any other number can arrive from
// the server or the test command; it simply has no entry in the action table.
enum class EdmActionType : int {
    CONFIG_UPDATE = 0,
    FIRMWARE_UPDATE = 1,
    REBOOT = 2,
    RESET_FLASH = 3,
    SCREEN_CAPTURE = 4,
    PACKAGE_CAPTURE_START = 5,
    PACKAGE_CAPTURE_STOP = 6,
    LOG_EXPROT = 7,
    LOG_LEVEL_CHANGE = 8,
    CONFIG_EXPROT = 9,
    REAL_TIME_SYSLOG_START = 10,
    REAL_TIME_SYSLOG_STOP = 11,
    SYSTEM_STATUS = 12,
    PING_START = 13,
    PING_STOP = 14,
    TRACEROUTE_START = 15,
    TRACEROUTE_STOP = 16,
};
// Registered under this name (see doedmaction.cpp), so that the module's action slot can be
// invoked by name.
Q_DECLARE_METATYPE(EdmActionType)
