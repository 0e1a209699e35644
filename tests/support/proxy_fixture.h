// A real proxy (squid) with the vendor behind it, for tests inside their own appliance. The
// vendor and the proxy run in a network namespace of their own, which the test's network
// reaches only at the proxy's port (a socat bridge over a Unix socket), so a transfer that
// ignored the proxy finds nothing at the vendor's address: the fixture holds that port here,
// bound and not listening, and a direct connection is refused. The proxy signs its clients in
// with one scheme (Basic or Digest) and lets them CONNECT to the vendor's port only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "frame/raii.h"
#include "tests/support/vendor_fixture.h"

enum class ProxySignIn { kBasic, kDigest };

class ProxyFixture {
 public:
  static constexpr const char* kUser = "netadmin";
  // Long and odd, so that a search for it finds only the password itself.
  static constexpr const char* kPassword = "Pr0xy-pa55-7f3e9c1d-quartz";

  // vendor_binary: the kivo-vendor program; work: a folder of the appliance for the fixture.
  explicit ProxyFixture(std::string vendor_binary, std::string work = "/tmp/proxy-fixture");
  // Stops everything it started and removes its files, which hold the password.
  ~ProxyFixture();
  ProxyFixture(const ProxyFixture&) = delete;
  ProxyFixture& operator=(const ProxyFixture&) = delete;

  // Starts the vendor (named in the module's and the platform's settings) and the proxy with
  // sign_in. trusted_vendor false: the vendor's certificate comes from an authority the
  // appliance does not trust. 0, or -1 (log() says why, first line).
  int start(ProxySignIn sign_in, bool trusted_vendor = true);
  // The proxy goes away: its port here refuses connections. The vendor stays.
  void stop_proxy();
  void stop();

  // Writes the appliance's proxy setting through the platform: this proxy, with enabled, the
  // fixture's user with password, and the direct list. 0, or -1.
  int write_setting(bool enabled, const std::string& password = kPassword,
                    const std::string& direct = "") const;
  // Removes the setting (the proxy is off).
  void remove_setting() const;

  int port() const { return bridge_port_; }
  // "127.0.0.1:PORT", as the module names the proxy.
  std::string name() const { return "127.0.0.1:" + std::to_string(bridge_port_); }
  VendorFixture& vendor() { return vendor_; }
  // The proxy's access log: one line per request, with the method, target and status.
  std::vector<std::string> access_lines() const;
  // Those lines that are a CONNECT to the vendor the proxy let through (status 200).
  std::vector<std::string> tunnels() const;
  // The tunnels once there are count of them, or those there are after 10 s: the proxy logs a
  // tunnel as it closes, a moment after its client is done.
  std::vector<std::string> wait_for_tunnels(size_t count) const;
  std::string log() const;
  // Removes the fixture's own files that hold the password (the proxy's sign-in files), so that
  // a search finds only what the appliance kept. The proxy signs nobody in afterwards.
  void remove_password_files();

 private:
  int start_network_side(ProxySignIn sign_in, bool trusted_vendor);
  int write_proxy_config(ProxySignIn sign_in);
  int start_bridge_here();
  int reserve_vendor_port();

  std::string work_;
  VendorFixture vendor_;
  pid_t squid_ = -1;
  pid_t inner_bridge_ = -1;  // in the proxy's network: the Unix socket to the proxy's port
  pid_t outer_bridge_ = -1;  // here: the bridge port to the Unix socket
  int bridge_port_ = 0;
  std::string problem_;  // why the last start failed
  std::vector<UniqueFd> reserved_;  // the vendor's port here, bound and not listening
};

// The files under the folders (recursively, links not followed) whose bytes hold text; gzip
// files (a debug archive) are searched in their uncompressed form too.
std::vector<std::string> files_holding(const std::vector<std::string>& folders, const std::string& text);
