// The appliance's network proxy, as the platform keeps it: /etc/kivo/proxy.conf, mode 0600,
// key="value" lines (enabled, host, port, user, password, direct). Texts are NUL-terminated.
#pragma once

extern "C" {

typedef struct {
  int enabled;          // 1: connections to the internet go through the proxy
  char host[256];       // a host name or an address (IPv6 without brackets)
  int port;             // 1 to 65535
  char user[256];       // "" for a proxy without sign-in
  char password[256];
  char direct[4096];    // names and networks reached directly, separated by commas or blanks
} KIVO_PROXY_SETTING;

// Reads the proxy setting; a missing file reads as off (enabled 0, every text empty).
// Negative when the file cannot be read, is open to other accounts than its owner, or holds a
// value that is not valid (KLIBCErrGet: the errno-style code, EPERM for the mode, EINVAL).
int KIVOProxySettingGet(KIVO_PROXY_SETTING* setting);

// Stores the setting whole (a new file of mode 0600 renamed over the old one). Negative when a
// value is not valid (EINVAL) or the file cannot be written.
int KIVOProxySettingSet(const KIVO_PROXY_SETTING* setting);

// The proxy a connection to host (a name or an address, IPv6 with or without brackets, no port)
// goes through: 1 with setting filled in when the proxy is on and host is not on its direct
// list; 0 for a direct connection (setting then holds no password); negative as
// KIVOProxySettingGet. Direct-list entries: "*" (every host), a name (the host itself and every
// name below it; a leading dot is allowed), an address, or a network ADDRESS/BITS.
int KIVOProxyForHost(const char* host, KIVO_PROXY_SETTING* setting);

}  // extern "C"
