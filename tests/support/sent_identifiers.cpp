/*
 * Searches what the vendor received in masked archives for the appliance's identifiers.
 * appliance_identifiers gathers the wanted texts once per call; identifiers_sent then unpacks each
 * record's file into a scratch folder, adds that request's own form fields, and runs holds on the
 * files of each folder with masking.txt in it. Both sides are lower-cased first, so the comparison
 * ignores case, and whole rejects hits that are part of a longer word or address. The findings
 * come back as text, which expect_no_identifiers_sent turns into a test failure.
 */
#include "tests/support/sent_identifiers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/test_text.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;

// How a found text is told from part of a longer one.
enum class Edge { kName, kEmail, kIpv4, kIpv6, kMac };

struct Wanted {
  const char* kind;
  std::string text;  // lower case
  Edge edge;
};

// As the last check: shorter ones turn up by chance in binary files.
constexpr size_t kShortest = 3;

// Runs over whole binary files too; the cast keeps bytes above 0x7f from reaching tolower as
// negative values, which is undefined.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Drops texts under kShortest, so a two-letter host name such as "pi" or an empty form field is
// never searched for.
void add(std::vector<Wanted>& wanted, const char* kind, const std::string& text, Edge edge) {
  if (text.size() >= kShortest) wanted.push_back({kind, lower(text), edge});
}

// The appliance's own identifiers, read from its files and the interfaces.
std::vector<Wanted> appliance_identifiers(const std::string& root) {
  std::vector<Wanted> wanted;
  std::string host;
  std::getline(std::ifstream(root + "/etc/hostname"), host);
  while (!host.empty() && isspace(static_cast<unsigned char>(host.back()))) host.pop_back();
  // Falls back to the calling process's host name, whatever root is.
  if (host.empty()) {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    host = name;
  }
  // A text as common as "localhost" would identify nothing and match widely.
  if (host != "localhost") add(wanted, "host name", host, Edge::kName);
  std::ifstream passwd(root + "/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // The uid is the third field: in "ann:x:1000:..." first is 3 and second is 5, so strtol reads
    // from 6 and stops at the next colon.
    const long uid = strtol(line.c_str() + second + 1, nullptr, 10);
    if (uid >= 1000 && uid != 65534) add(wanted, "user name", line.substr(0, first), Edge::kName);
  }
  ifaddrs* list = nullptr;
  // Lists the interfaces of the caller's network namespace, not of root. On failure the names
  // gathered so far are still searched for.
  if (getifaddrs(&list) != 0) return wanted;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
      if (strncmp(text, "127.", 4) != 0) add(wanted, "IPv4 address", text, Edge::kIpv4);
    } else if (family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
      if (strcmp(text, "::1") != 0) add(wanted, "IPv6 address", text, Edge::kIpv6);
    } else if (family == AF_PACKET) {
      const sockaddr_ll* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      const unsigned char* b = link->sll_addr;
      // Only six-byte addresses fit the format below, and an all-zero one identifies no interface.
      if (link->sll_halen != 6 || (b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0) continue;
      snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
      add(wanted, "MAC address", text, Edge::kMac);
    }
  }
  freeifaddrs(list);
  return wanted;
}

bool alnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }
bool hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

bool whole(Edge edge, char before, char after) {
  switch (edge) {
    case Edge::kName:
      return !alnum(before) && !alnum(after);
    case Edge::kEmail:
      return !alnum(before) && !strchr("._%+-", before) && !alnum(after) && after != '-';
    case Edge::kIpv4:
      return !isdigit(static_cast<unsigned char>(before)) && !isdigit(static_cast<unsigned char>(after));
    case Edge::kIpv6:
      return !hex(before) && before != ':' && !hex(after);
    case Edge::kMac:
      return !hex(before) && !hex(after);
  }
  return true;
}

// Whether text (lower case) holds wanted as ASCII or UTF-16LE, whole.
bool holds(const std::string& text, const Wanted& wanted) {
  std::string utf16;
  for (char c : wanted.text) utf16 += std::string(1, c) + '\0';
  // unit is the bytes per character, so in UTF-16LE the neighbour before is the low byte two back,
  // not the zero byte in between.
  for (size_t unit : {1, 2}) {
    const std::string& needle = unit == 1 ? wanted.text : utf16;
    // A rejected hit does not end the search: for "web" in "cobweb web", the hit at 3 follows a
    // letter, and the one at 7 counts.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      const char before = at >= unit ? text[at - unit] : ' ';
      const size_t end = at + needle.size();
      const char after = end < text.size() ? text[end] : ' ';
      if (whole(wanted.edge, before, after)) return true;
    }
  }
  return false;
}

}  // namespace

std::string identifiers_sent(const std::string& data_dir, const std::string& root) {
  const std::vector<Wanted> appliance = appliance_identifiers(root);
  std::string found;
  for (const VendorRecord& record : read_vendor_records(data_dir)) {
    if (!record.has_file) continue;
    char scratch[] = "/tmp/sent-identifiers-XXXXXX";
    if (!mkdtemp(scratch)) continue;
    int status = -1;
    run_command("tar -xzf '" + record.dir + "/file.bin' -C '" + scratch + "' 2>/dev/null", &status);
    // A fresh copy per record, so one request's account and e-mail address are not looked for in
    // another's archive.
    std::vector<Wanted> wanted = appliance;
    add(wanted, "online account name", record.field("my_vy_username"), Edge::kName);
    add(wanted, "e-mail address", record.field("email"), Edge::kEmail);
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(scratch, error)) {
      // A masked archive's staging folder, with masking.txt at its top.
      if (!entry.is_directory() || !fs::exists(entry.path() / "masking.txt")) continue;
      for (const auto& file : fs::recursive_directory_iterator(entry.path(), error)) {
        const std::string name = fs::relative(file.path(), entry.path()).string();
        // name is relative to the staging folder, so only paths beginning with attach_ at its top
        // are passed over.
        if (!file.is_regular_file() || name.rfind("attach_", 0) == 0) continue;
        const std::string text = lower(read_text(file.path()));
        for (const Wanted& one : wanted) {
          if (holds(text, one)) found += record.dir + " " + name + ": " + one.kind + " " + one.text + "\n";
        }
      }
    }
    fs::remove_all(scratch, error);
  }
  return found;
}

// EXPECT_EQ does not stop the test, so the caller's later steps still run; the failure message
// prints each finding.
void expect_no_identifiers_sent(const std::string& data_dir, const std::string& root) {
  const std::string found = identifiers_sent(data_dir, root);
  EXPECT_EQ(found, "") << "the vendor received the appliance's own identifiers in masked archives";
}
