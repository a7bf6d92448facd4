// The module's configuration keys, registered with the store before main(). Each is read where
// it is used, with the default given at the read.

#include "platform/config/autoinitconfig.h"

namespace {

// Keys for the server connection and the agent's own behaviour, each given an empty initialiser,
// since the reads supply the real defaults. As objects at namespace scope, both lists are
// registered during static initialisation, and C++ fixes no order for that across files.
const AutoInitConfig serverKeys({
    { "EdmServerAddress", {} },
    { "EdmServerHttpPort", {} },
    { "EdmServerHttpsPort", {} },
    { "EdmServerKeepAliveInterval", {} },
    { "EdmServerKeepAliveLostMaxTimes", {} },
    { "EdmServerRetryInterval", {} },
    { "EdmServerRetryTimes", {} },
    { "EdmServerPayloadEncoding", {} },
    { "EdmEnable", {} },
    { "EdmServerHttpEnable", {} },
    { "EdmServerHttpsEnable", {} },
    { "DeviceLogLevel", {} },
    { "PrivacyEdmPackageCaptureCache", {} },
    { "PrivacyEdmTaskCache", {} },
    { "DeviceEdmServerRetryMode", {} },
    { "DeviceEdmServerRetryIntervalMax", {} },
    { "DeviceEdmServerRetryIntervalOffsetRange", {} },
});

// Keys describing the phone itself, its network configuration, its peer and hostname verification
// and its connection expiry times, registered in the same way as serverKeys.
const AutoInitConfig phoneKeys({
    { "CurrentEnetcfgMacaddr", {} },
    { "CurrentPhoneModel", {} },
    { "CurrentSoftwareVersion", {} },
    { "CurrentSoftwareBuild", {} },
    { "CurrentFabSerialNumber", {} },
    { "CurrentEnetcfgDhcpMode", {} },
    { "CurrentEnetcfgIpstack", {} },
    { "CurrentEnetcfgIpaddr", {} },
    { "CurrentEnetcfgSubnet", {} },
    { "CurrentEnetcfgRouter", {} },
    { "CurrentEnetcfgDns1", {} },
    { "CurrentEnetcfgDns2", {} },
    { "CurrentSecucfgVpnIpaddr", {} },
    { "CurrentEnetcfgIpv6Mode", {} },
    { "CurrentEnetcfgIpaddr6", {} },
    { "CurrentEnetcfgSubnet6", {} },
    { "CurrentEnetcfgRouter6", {} },
    { "CurrentEnetcfgDns1v6", {} },
    { "CurrentEnetcfgDns2v6", {} },
    { "HttpVerifyPeer", {} },
    { "DeviceSecurityHostnameVerifyEnable", {} },
    { "DeviceNetworkHttpCustomUserAgent", {} },
    { "PlatformMode", {} },
    { "DeviceNetworkConnectExpiredTime", {} },
    { "PrivacyNetworkExpiredTime", {} },
});

} // namespace
