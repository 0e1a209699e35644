// The log-collector lookup and the application list over a fresh appliance's /var/packages
// and text tables.
#include <sys/stat.h>

#include <functional>

#include "catalogue/app_list.h"
#include "catalogue/log_collector.h"
#include "tests/channel/channel_env.h"

using namespace channel_test;

namespace {

// Runs the log-collector lookup and the application list against package folders and a text table
// written to the appliance's real paths, then compares results, output values and log lines. The
// fixture empties those paths and the system log before each test, and the lookup test calls it
// again for each table row. Expected lists are built as JSON values with small builders and
// compared whole, so a wrong order, an extra entry or a changed field fails the test.
constexpr char kTexts[] = "/usr/kivo/kivoman/webman/texts";

// Takes a full path rather than an identifier, so a test can also build a package outside
// /var/packages and link to it. The path goes to the shell in single quotes and must not contain
// one.
void make_package(const std::string& dir, const std::string& info) {
  run("mkdir -p '" + dir + "'");
  write_text(dir + "/INFO", info);
}

class Catalogue : public ::testing::Test {
 protected:
  // The shell's * skips names that start with a dot, so .hidden is named separately. The two paths
  // outside /var/packages are what the escaping lookup cases leave behind.
  void SetUp() override {
    // The sample packages of the appliance would get in the way of exact lists.
    run("rm -rf /var/packages/* /var/packages/.hidden /var/lib/INFO /var/tmp/elsewhere");
    // The made-up language tst gives the two built-in entries names, Sys and Perf, that the test
    // controls.
    run(std::string("mkdir -p ") + kTexts + "/tst");
    write_text(std::string(kTexts) + "/tst/strings",
               "[helpbrowser]\nsystem_app=\"Sys\"\n\n[rsrcmonitor]\nperformance=\"Perf\"\n");
    clear_system_log();
  }
};

// A declared collector counts only when the INFO path built from the identifier is already its own
// real path. For "alpha/" the double slash alone makes the two differ, though the file is the
// right one.
TEST_F(Catalogue, CollectorLookupStaysBelowThePackagesFolder) {
  struct Case {
    const char* what;
    const char* id;
    std::function<void()> setup;
    int result;
    const char* collector;  // afterwards
    const char* line;       // the error line's paths, "" for no line
  } kCases[] = {
      {"declared", "alpha",
       [] { make_package("/var/packages/alpha", "log_collector=\"/var/packages/alpha/collect\"\n"); },
       0, "/var/packages/alpha/collect", ""},
      {"no key", "beta", [] { make_package("/var/packages/beta", "displayname=\"Beta\"\n"); }, -1,
       "before", ""},
      {"not installed", "gamma", [] {}, -1, "before", ""},
      {"empty id, no INFO", "", [] {}, -1, "before", ""},
      {"empty id, INFO in the folder", "",
       [] { write_text("/var/packages/INFO", "log_collector=\"/bin/true\"\n"); }, -1, "before",
       "/var/packages//INFO /var/packages/INFO"},
      {"climbs out", "../lib",
       [] {
         run("mkdir -p /var/lib");
         write_text("/var/lib/INFO", "log_collector=\"/bin/true\"\n");
       },
       -1, "before", "/var/packages/../lib/INFO /var/lib/INFO"},
      {"trailing slash", "alpha/",
       [] { make_package("/var/packages/alpha", "log_collector=\"/bin/true\"\n"); }, -1, "before",
       "/var/packages/alpha//INFO /var/packages/alpha/INFO"},
      {"linked package folder", "linked",
       [] {
         make_package("/var/tmp/elsewhere", "log_collector=\"/bin/true\"\n");
         run("ln -s /var/tmp/elsewhere /var/packages/linked");
       },
       -1, "before", "/var/packages/linked/INFO /var/tmp/elsewhere/INFO"},
      {"linked INFO", "delta",
       [] {
         make_package("/var/tmp/elsewhere", "log_collector=\"/bin/true\"\n");
         // Here the package folder is real and only INFO is a link, so checking the folder alone
         // would not catch it.
         run("mkdir -p /var/packages/delta && ln -s /var/tmp/elsewhere/INFO /var/packages/delta/INFO");
       },
       -1, "before", "/var/packages/delta/INFO /var/tmp/elsewhere/INFO"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Cases reuse names such as alpha, and the log check counts lines, so each one starts from
    // empty folders and an empty log.
    SetUp();
    c.setup();
    // A failed lookup must leave the caller's string alone, which this starting value shows.
    std::string collector = "before";
    EXPECT_EQ(get_log_collector(c.id, collector), c.result);
    EXPECT_EQ(collector, c.collector);
    std::vector<std::string> lines = log_lines_matching("main:");
    if (c.line[0] == '\0') {
      // The streamed message is evaluated only when the expectation fails, and then there is a
      // first line to show.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // An assertion rather than an expectation, since the next statement indexes the first line.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(lines[0].find("info_path")),
                std::string("info_path & realpath differ, ") + c.line);
    }
  }
}

Json::Value entry(const char* id, const char* name, bool enable) {
  Json::Value e(Json::objectValue);
  e["id"] = id;
  e["name"] = name;
  e["enable"] = enable;
  return e;
}

// Keeps the order given, and JSON arrays compare element by element, so the expected order is part
// of each check.
Json::Value list_of(std::initializer_list<Json::Value> entries) {
  Json::Value list(Json::arrayValue);
  for (const Json::Value& e : entries) list.append(e);
  return list;
}

// The path tst/../tst would reach the existing tst table if it were followed; the empty names show
// that it is not.
TEST_F(Catalogue, WithoutPackagesTheListIsTheTwoBuiltInEntries) {
  struct Case {
    const char* language;
    const char* system;
    const char* performance;
  } kCases[] = {
      {"tst", "Sys", "Perf"},
      {"enu", "System", "Performance"},  // the appliance's own table
      {"xyz", "", ""},                   // no text file
      {"tst/../tst", "", ""},
      {"..", "", ""},
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.language);
    // Starting from a string shows that the call replaces whatever the list held.
    Json::Value list("left over");
    get_app_list(c.language, list);
    EXPECT_EQ(list, list_of({entry("obx", c.system, true), entry("performance", c.performance, false)}));
  }
}

// Packages are created out of order, zeta first, so the sorted result cannot come from creation
// order. Three must stay out: nameless has no display name, quiet no collector, and .hidden has
// both but starts with a dot. mid has only a tst name, so it appears for tst and drops out for
// a/b.
TEST_F(Catalogue, PackagesWithCollectorAndNameFollowInIdentifierOrder) {
  make_package("/var/packages/zeta", "log_collector=\"/z\"\ndisplayname=\"Zeta\"\n");
  make_package("/var/packages/alpha",
               "displayname=\"Alpha\"\nlog_collector=\"/a\"\ndisplayname_tst=\"Alpha (tst)\"\n");
  make_package("/var/packages/mid", "log_collector=\"/m\"\ndisplayname_tst=\"Mid (tst)\"\n");
  make_package("/var/packages/nameless", "log_collector=\"/n\"\n");
  make_package("/var/packages/quiet", "displayname=\"Quiet\"\n");
  make_package("/var/packages/.hidden", "log_collector=\"/h\"\ndisplayname=\"Hidden\"\n");

  struct Case {
    const char* language;
    Json::Value expected;
  } kCases[] = {
      {"tst", list_of({entry("obx", "Sys", true), entry("performance", "Perf", false),
                       entry("alpha", "Alpha (tst)", false), entry("mid", "Mid (tst)", false),
                       entry("zeta", "Zeta", false)})},
      // No text file and no display name in that language: the plain names only.
      {"a/b", list_of({entry("obx", "", true), entry("performance", "", false),
                       entry("alpha", "Alpha", false), entry("zeta", "Zeta", false)})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.language);
    Json::Value list;
    get_app_list(c.language, list);
    EXPECT_EQ(list, c.expected);
  }
}

TEST_F(Catalogue, AnUnreadablePackagesFolderLeavesTheBuiltInEntries) {
  make_package("/var/packages/alpha", "log_collector=\"/a\"\ndisplayname=\"Alpha\"\n");
  // A plain file in the folder's place cannot be listed by any user, whereas root would ignore
  // removed permission bits.
  run("rm -rf /var/packages && touch /var/packages");
  Json::Value list;
  get_app_list("tst", list);
  // SetUp empties this folder but does not create it, so the test has to put it back for those
  // that follow.
  run("rm -f /var/packages && mkdir /var/packages");
  EXPECT_EQ(list, list_of({entry("obx", "Sys", true), entry("performance", "Perf", false)}));
}

}  // namespace
