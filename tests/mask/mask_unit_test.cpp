// Masking of log text: each kind in each of its forms, what must stay, consistent stand-ins,
// and the streaming of long lines cut into pieces.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logs/mask/known_spellings.h"
#include "logs/mask/mask.h"
#include "logs/mask/pair_scan.h"
#include "logs/mask/patterns.h"
#include "logs/mask/secret_keys.h"
#include "logs/mask/stand_ins.h"
#include "logs/mask/stream.h"

namespace {

MaskNames fixture_names() {
  MaskNames names;
  names.host = "kivo-nas";
  names.users = {"alice", "al", "carol"};
  names.kept = {"KS420A1B2C3D"};
  return names;
}

TEST(MaskText, EachKindInEachForm) {
  struct Case {
    const char* in;
    const char* out;
  } const kCases[] = {
      // IPv4: prefix length kept; loopback, unspecified and netmasks kept.
      {"from 192.168.20.17 port 445", "from 198.18.0.1 port 445"},
      {"lease 10.44.3.9/24 gw 10.44.3.1", "lease 198.18.0.2/24 gw 198.18.0.3"},
      {"bind 127.0.0.1 and 0.0.0.0 mask 255.255.255.0", "bind 127.0.0.1 and 0.0.0.0 mask 255.255.255.0"},
      // Not addresses: a longer dotted number, an octet above 255, a version with a letter.
      {"oid 1.3.6.1.4.1 v300.1.1.1 5.2.1.2046", "oid 1.3.6.1.4.1 v300.1.1.1 5.2.1.2046"},
      {"[192.168.20.17]:8080,192.168.20.17", "[198.18.0.1]:8080,198.18.0.1"},
      // IPv6: every spelling of one address gets one stand-in; loopback and :: kept.
      {"peer 2a02:810d:4b3f:9a00::17/64", "peer 2001:db8::1/64"},
      {"peer 2A02:810D:4B3F:9A00:0:0:0:17", "peer 2001:db8::1"},
      {"listen [::1]:22 and [::]:80", "listen [::1]:22 and [::]:80"},
      {"fe80::3e7c:3fff:fe1a:2b9f%eth0 up", "2001:db8::2%eth0 up"},
      {"addr fe80::1: up", "addr 2001:db8::3: up"},
      {"mapped ::ffff:192.168.20.17 done", "mapped 2001:db8::4 done"},
      // Not addresses: times, C++ names (though "a::b" alone would be one).
      {"at 12:34:56 std::string Foo::bar", "at 12:34:56 std::string Foo::bar"},
      // MAC addresses in colon, dash and dotted forms.
      {"mac 3c:7c:3f:1a:2b:9e", "mac 02:00:00:00:00:01"},
      {"mac 3C-7C-3F-1A-2B-9E", "mac 02-00-00-00-00-01"},
      {"mac 3c7c.3f1a.2b9e", "mac 0200.0000.0001"},
      // E-mail addresses, letter case ignored, user names inside them included.
      {"to bob.builder@example.org, Bob.Builder@Example.ORG", "to email-1@masked.invalid, email-1@masked.invalid"},
      {"alice@kivo-nas.local", "email-2@masked.invalid"},
      // Host name in any case, user names exactly, whole words only.
      {"KIVO-NAS kivo-nas.local kivo-nasx", "host-1 host-1.local kivo-nasx"},
      // RE2 takes the Kelvin sign for a "k" in any letter case, so the host name is found so too.
      {"\xe2\x84\xaaivo-nas up", "host-1 up"},
      {"alice al malice alice2 /homes/carol/", "user-1 user-2 malice alice2 /homes/user-3/"},
      // Secrets in key=value, key: value and JSON forms.
      {"user=carol password=Zq81!top&next=1", "user=user-3 password=[masked]&next=1"},
      {"db_passwd = \"two words\" pwd='x y'", "db_passwd = \"[masked]\" pwd='[masked]'"},
      {"Authorization: Bearer eyJhbGciOi.c2Vj", "Authorization: [masked]"},
      {"client_secret: s3cr3t value with blanks", "client_secret: [masked]"},
      {R"({"password":"a\"b","auth_token": "t", "key": 1234, "user":"carol"})",
       R"({"password":"[masked]","auth_token": "[masked]", "key": [masked], "user":"user-3"})"},
      {"GET /x?token=abc123&id=7 HTTP/1.1", "GET /x?token=[masked]&id=7 HTTP/1.1"},
      {"TokenStore::load failed", "TokenStore::load failed"},
      // The serial number stays, also as a secret key's value.
      {"serial KS420A1B2C3D serial_key=KS420A1B2C3D", "serial KS420A1B2C3D serial_key=KS420A1B2C3D"},
      // A candidate that turns out to be none leaves what it held to the others: the IPv4
      // address behind colons that are no IPv6 address, a MAC address before ": ".
      {"peer host:1:10.9.8.7 up", "peer host:1:198.18.0.4 up"},
      {"via a:b:10.9.8.6", "via a:b:198.18.0.5"},
      {"eth0 3c:7c:3f:1a:2b:9e: link up", "eth0 02:00:00:00:00:01: link up"},
      {"wwn 3c:7c:3f:1a:2b:9e:00:11", "wwn 2001:db8::5"},
  };
  StandIns stand_ins;
  PrivateMasker masker(fixture_names(), stand_ins);
  ASSERT_TRUE(masker.ok());
  for (const Case& c : kCases) {
    EXPECT_EQ(masker.mask_text(c.in), c.out) << c.in;
  }
  // The mapping holds every spelling with its stand-in, and no secret.
  bool found_upper = false;
  for (const MaskMapEntry& entry : stand_ins.entries()) {
    EXPECT_NE(entry.kind, MaskKind::kSecret);
    EXPECT_EQ(entry.original.find("Zq81"), std::string::npos);
    if (entry.original == "2A02:810D:4B3F:9A00:0:0:0:17") {
      found_upper = true;
      EXPECT_EQ(entry.stand_in, "2001:db8::1");
    }
  }
  EXPECT_TRUE(found_upper);
  EXPECT_EQ(stand_ins.count(MaskKind::kIpv6), 5u);
  EXPECT_EQ(stand_ins.count(MaskKind::kHost), 1u);
}

// The kinds' names and keys are the texts masking.txt, the mapping, x-masked-counts and the
// job records have always carried; the page's list of them is the same table.
TEST(MaskKinds, NamesKeysAndThePagesListFromOneTable) {
  struct Case {
    MaskKind kind;
    const char* name;
    const char* key;
  } const kCases[] = {
      {MaskKind::kIpv4, "IPv4 address", "ipv4"},   {MaskKind::kIpv6, "IPv6 address", "ipv6"},
      {MaskKind::kMac, "MAC address", "mac"},      {MaskKind::kEmail, "e-mail address", "email"},
      {MaskKind::kHost, "host name", "host"},      {MaskKind::kUser, "user name", "user"},
      {MaskKind::kSecret, "secret value", "secret"},
  };
  ASSERT_EQ(std::size(kCases), static_cast<size_t>(kMaskKinds));
  const Json::Value listed = mask_kinds_json();
  EXPECT_EQ(listed.size(), static_cast<Json::ArrayIndex>(kMaskKinds));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(mask_kind_name(c.kind), c.name);
    EXPECT_STREQ(mask_kind_key(c.kind), c.key);
    EXPECT_EQ(listed[c.name], c.key);
  }
}

TEST(SecretKey, ByItsLastWordNotItsLetters) {
  struct Case {
    const char* key;
    bool secret;
  } const kCases[] = {
      {"password", true}, {"db_password", true}, {"DB-PASSWD", true}, {"user.pass", true},
      {"client_secret", true}, {"clientSecret2", true}, {"access_token", true}, {"authToken", true},
      {"api_key", true}, {"apiKey", true}, {"APIKey", true}, {"apikey", true}, {"X-Auth", true},
      {"auth", true}, {"Authorization", true}, {"Proxy-Authorization", true}, {"wifi_psk", true},
      {"Cookie", true}, {"fs.s3a.secret.key", true}, {"credentials", true}, {"pwd", true},
      // Secret letters inside another word, or a secret word before another word.
      {"input_userauth_request", false}, {"sessionid", false}, {"SessionTracker", false},
      {"passport", false}, {"js.passport.example.com", false}, {"host.example.com", false},
      {"keyboard", false}, {"key_id", false}, {"auth_method", false}, {"tokenizer", false},
      {"DelegationTokenSecretManager", false}, {"ServiceAuthorizationManager", false},
      {"bypass", false}, {"monkey", false}, {"", false}, {"12", false},
      // A long secret word joined to the word before it, without a separator.
      {"PGPASSWORD", true}, {"DBPASSWD", true}, {"mysqlrootpassword", true}, {"csrftoken", true},
      {"GPG_PASSPHRASE", true}, {"awsaccesskey", true}, {"PGPASSWORD2", true}, {"keystorepassword", true},
      // ... but not a short one: these words end in one and hold no secret.
      {"OLDPWD", false}, {"hotkey", false}, {"compass", false}, {"preauth", false},
      {"PASSWORDLESS", false}, {"PGPASSFILE", false}, {"tokenize", false},
      // "secret" leading a part between separators, whatever follows it.
      {"secret_key_base", true}, {"SECRET_KEY_BASE", true}, {"jwt.secret.ttl", true},
      {"secretKeyBase", true}, {"SecretKeyBase", true}, {"rails-secrets-file", true},
      // ... but not inside a word, nor later in a compound name of code.
      {"secretary", false}, {"secretary_id", false}, {"TokenSecretManager", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(masking::is_secret_key(c.key), c.secret) << c.key;
}

// The joined and leading secret words in the forms of settings they are met in, and the words
// that name something else kept.
TEST(MaskText, JoinedAndLeadingSecretWords) {
  struct Case {
    const char* in;
    const char* out;
  } const kCases[] = {
      {"PGPASSWORD='Zq81 top' psql -h db", "PGPASSWORD='[masked]' psql -h db"},
      {"export DBPASSWD=hunter2", "export DBPASSWD=[masked]"},
      {"  secret_key_base: 6f1c9a0be2d4", "  secret_key_base: [masked]"},
      {R"({"secretKeyBase": "6f1c9a0be2d4", "n": 1})", R"({"secretKeyBase": "[masked]", "n": 1})"},
      {"SECRET_KEY_BASE=6f1c9a0be2d4 rails s", "SECRET_KEY_BASE=[masked] rails s"},
      {"csrftoken=Wint3r; path=/", "csrftoken=[masked]; path=/"},
      // Kept: a secret word before another word, or its letters inside one.
      {"INFO [SessionTracker:ZooKeeperServer@398] - Expiring", "INFO [SessionTracker:ZooKeeperServer@398] - Expiring"},
      {"passport=P1234567 key_id=77 OLDPWD=/home", "passport=P1234567 key_id=77 OLDPWD=/home"},
      {"secretary: Dana", "secretary: Dana"},
  };
  for (const Case& c : kCases) {
    StandIns stand_ins;
    PrivateMasker masker(fixture_names(), stand_ins);
    ASSERT_TRUE(masker.ok());
    EXPECT_EQ(masker.mask_text(c.in), c.out) << c.in;
  }
}

// Key material, the forms a key is a secret's in, and what is left whole.
TEST(MaskText, SecretsAndWhatIsNoSecret) {
  struct Case {
    const char* in;
    const char* out;
  } const kCases[] = {
      // Secret keys in each form.
      {"db.password = hunter2 next", "db.password = [masked] next"},
      {"--api-key=K3y4 --verbose", "--api-key=[masked] --verbose"},
      {"  client_secret: two words here", "  client_secret: [masked]"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: [masked]"},
      // Not secrets: a secret word's letters inside a word, no setting's separator form.
      {"sshd[811]: input_userauth_request: invalid user webmaster [preauth]",
       "sshd[811]: input_userauth_request: invalid user webmaster [preauth]"},
      {"Processed session termination for sessionid:0x18e0a2b3 and sessionid: 0x18e0a2b4",
       "Processed session termination for sessionid:0x18e0a2b3 and sessionid: 0x18e0a2b4"},
      {"INFO [SessionTracker:ZooKeeperServer@398] - Expiring session 0x18e0",
       "INFO [SessionTracker:ZooKeeperServer@398] - Expiring session 0x18e0"},
      {"Authorization successful for carol (auth:SIMPLE) for protocol=x",
       "Authorization successful for user-1 (auth:SIMPLE) for protocol=x"},
      {"CONNECT js.passport.example.com:443 - HIER_DIRECT 5843", "CONNECT js.passport.example.com:443 - HIER_DIRECT 5843"},
      {"AbstractDelegationTokenSecretManager: Updating the current master key",
       "AbstractDelegationTokenSecretManager: Updating the current master key"},
      // An empty value stays empty and takes nothing after it.
      {"password= user=bob", "password= user=bob"},
      {"password: ", "password: "},
      {R"({"token": "", "n": 1})", R"({"token": "", "n": 1})"},
      // Private key blocks: one mark between the BEGIN and END lines.
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7Vq\nQ2hhbmdlIG1lIHBsZWFzZQ==\n-----END RSA PRIVATE KEY-----\nafter",
       "-----BEGIN RSA PRIVATE KEY-----\n[masked]\n-----END RSA PRIVATE KEY-----\nafter"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3BlbnNzaC1rZXktdjEAAAAA\r\n-----END OPENSSH PRIVATE KEY-----\r\n",
       "-----BEGIN OPENSSH PRIVATE KEY-----\r\n[masked]\n-----END OPENSSH PRIVATE KEY-----\r\n"},
      {"key: -----BEGIN ENCRYPTED PRIVATE KEY-----", "key: [masked]"},
      {"-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,9A1B\n\nMHcCAQEE\n-----END EC PRIVATE KEY-----",
       "-----BEGIN EC PRIVATE KEY-----\n[masked]\n-----END EC PRIVATE KEY-----"},
      // A block cut short where the text ends: the mark ends as the text does.
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7Vq\nQ2hhbmdl", "-----BEGIN RSA PRIVATE KEY-----\n[masked]"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7Vq\nQ2hhbmdl\n", "-----BEGIN RSA PRIVATE KEY-----\n[masked]\n"},
      // A certificate is no secret.
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      // Access keys by their shapes, wherever they stand.
      {"aws AKIAIOSFODNN7EXAMPLE, ASIAY34FZKBOKMUTVV7A.", "aws [masked], [masked]."},
      {"not AKIAIOSFODNN7EXAMPLEX nor XAKIAIOSFODNN7EXAMPLE", "not AKIAIOSFODNN7EXAMPLEX nor XAKIAIOSFODNN7EXAMPLE"},
      {"push with ghp_aBcD1234eFgH5678iJkL9012mNoP3456qRsT", "push with [masked]"},
      {"hook xoxb-123456789012-abcdefABCDEF ok", "hook [masked] ok"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl end", "jwt [masked] end"},
      {"sent Bearer 9f8e7d6c5b4a3f2e1d0c to api", "sent Bearer [masked] to api"},
      // URL user information: the password is a secret, the host is masked as usual.
      {"GET http://carol:Wint3r!2024@192.168.20.17/reports", "GET http://user-1:[masked]@198.18.0.1/reports"},
      // Without a password it reads as an e-mail address.
      {"ftp://anonymous@mirror.example.org/pub", "ftp://email-1@masked.invalid/pub"},
      // A secret's JSON object or array: every string and number inside it, keys kept.
      {R"({"auth": {"type": "x", "value": "s3cr3t", "n": [1, "a\"b"]}, "user": "carol"})",
       R"({"auth": {"type": "[masked]", "value": "[masked]", "n": ["[masked]", "[masked]"]}, "user": "user-1"})"},
      {"\"tokens\": [\n  \"t-1\",\n  {\"id\": 7, \"ok\": true}\n]\nafter 10.9.8.7",
       "\"tokens\": [\n  \"[masked]\",\n  {\"id\": \"[masked]\", \"ok\": true}\n]\nafter 198.18.0.1"},
      // What is no value inside it is masked as any text: member names, words that are no JSON.
      {R"({"auth": [alice@example.org, x10.1.2.3, null, true, 12]})",
       R"({"auth": [email-1@masked.invalid, x198.18.0.1, null, true, "[masked]"]})"},
      {R"({"credentials": {"bob@example.org": "p", "kivo-nas": 1}})",
       R"({"credentials": {"email-1@masked.invalid": "[masked]", "host-1": "[masked]"}})"},
      // Hex runs longer than any address stay whole.
      {"sig 2D:4F:6E:55:4F:E8:5E:D2:D2:A3:11:90:7C:3B:5A:61 end", "sig 2D:4F:6E:55:4F:E8:5E:D2:D2:A3:11:90:7C:3B:5A:61 end"},
      {"id deadbeef01:fe80::1:2 end", "id deadbeef01:fe80::1:2 end"},
      {"wwn 3c:7c:3f:1a:2b:9e:00:11 mac 3c:7c:3f:1a:2b:9f", "wwn 2001:db8::1 mac 02:00:00:00:00:01"},
  };
  for (const Case& c : kCases) {
    StandIns stand_ins;
    PrivateMasker masker(fixture_names(), stand_ins);
    ASSERT_TRUE(masker.ok());
    EXPECT_EQ(masker.mask_text(c.in), c.out) << c.in;
    // No value that became the mark is in the mapping.
    for (const MaskMapEntry& entry : stand_ins.entries()) {
      for (const char* secret : {"Wint3r", "s3cr3t", "hunter2", "EXAMPLE"}) {
        EXPECT_EQ(entry.original.find(secret), std::string::npos) << c.in;
      }
    }
  }
}

TEST(MaskText, NestedJsonSecretStaysValidJson) {
  const std::string in =
      R"({"user": "carol", "credentials": {"password": "p\"w", "keys": ["k1", 22, {"x": -1.5e3}], "on": true}, "n": 2})";
  StandIns stand_ins;
  PrivateMasker masker(fixture_names(), stand_ins);
  const std::string out = masker.mask_text(in);
  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  ASSERT_TRUE(reader->parse(out.data(), out.data() + out.size(), &parsed, &errors)) << out << errors;
  const Json::Value& secret = parsed["credentials"];
  EXPECT_EQ(secret["password"].asString(), "[masked]");
  EXPECT_EQ(secret["keys"][0].asString(), "[masked]");
  EXPECT_EQ(secret["keys"][1].asString(), "[masked]");
  EXPECT_EQ(secret["keys"][2]["x"].asString(), "[masked]");
  EXPECT_TRUE(secret["on"].asBool());
  EXPECT_EQ(parsed["n"].asInt(), 2);
  EXPECT_EQ(parsed["user"].asString(), "user-1");
  EXPECT_EQ(out.find("p\\\"w"), std::string::npos);
}

// A secret's value cut between pieces: a kept text at a piece's end stays, and what goes on of
// the value in the next piece becomes the mark.
TEST(MaskPiece, KeptTextOnlyAsAWholeValue) {
  struct Case {
    std::vector<const char*> pieces;
    const char* out;
  } const kCases[] = {
      {{"serial_key=KS420A1B2C3D tail"}, "serial_key=KS420A1B2C3D tail"},
      {{"serial_key=KS420A1B2C3D", "XYZ tail"}, "serial_key=KS420A1B2C3D[masked] tail"},
      {{"serial_key=KS420A1B2C3D", " tail"}, "serial_key=KS420A1B2C3D tail"},
      {{"key: KS420A1B2C3D", "9 more"}, "key: KS420A1B2C3D[masked]"},
      {{"serial_key=\"KS420A1B2C3D", "\" x"}, "serial_key=\"KS420A1B2C3D\" x"},
      {{"serial_key=\"KS420A1B2C3D", "Q\" x"}, "serial_key=\"KS420A1B2C3D[masked]\" x"},
      {{"x ", "key: KS420A1B2C3D"}, "x key: KS420A1B2C3D"},
  };
  for (const Case& c : kCases) {
    StandIns stand_ins;
    PrivateMasker masker(fixture_names(), stand_ins);
    MaskCarry carry;
    std::string out;
    for (const char* piece : c.pieces) masker.mask_piece(piece, carry, out);
    EXPECT_EQ(out, c.out) << c.pieces[0];
  }
}

TEST(MaskText, SerialNumberIsNeverAName) {
  MaskNames names = fixture_names();
  names.host = "KS420A1B2C3D";
  names.users.push_back("KS420A1B2C3D");
  StandIns stand_ins;
  PrivateMasker masker(names, stand_ins);
  ASSERT_TRUE(masker.ok());
  EXPECT_EQ(masker.mask_text("host KS420A1B2C3D"), "host KS420A1B2C3D");
}

TEST(MaskText, HostNameBeyondAsciiInAnyLetterCase) {
  MaskNames names = fixture_names();
  names.host = "b\xc3\xbcro-nas";  // büro-nas
  StandIns stand_ins;
  PrivateMasker masker(names, stand_ins);
  ASSERT_TRUE(masker.ok());
  EXPECT_EQ(masker.mask_text("B\xc3\x9cRO-NAS b\xc3\xbcro-nas alice"), "host-1 host-1 user-1");
}

TEST(MaskPrivateMember, OnlyBooleanTrueMasks) {
  Json::Value text("true");
  EXPECT_TRUE(mask_private_wanted(Json::Value(true)));
  EXPECT_FALSE(mask_private_wanted(Json::Value(false)));
  EXPECT_FALSE(mask_private_wanted(Json::Value()));
  EXPECT_FALSE(mask_private_wanted(text));
  EXPECT_FALSE(mask_private_wanted(Json::Value(1)));
}

// Runs mask_stream over text through temporary files, in pieces of piece_max bytes.
std::string mask_through_stream(PrivateMasker& masker, const std::string& text,
                                size_t piece_max = kMaskPieceMax) {
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  EXPECT_TRUE(in && out);
  if (!in || !out) return "";
  fwrite(text.data(), 1, text.size(), in);
  fflush(in);
  rewind(in);
  EXPECT_EQ(mask_stream(masker, fileno(in), fileno(out), UINT64_MAX, piece_max), 0);
  std::string result;
  rewind(out);
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), out)) > 0;) result.append(buf, n);
  fclose(in);
  fclose(out);
  return result;
}

TEST(MaskStream, SameAsWholeTextForShortLines) {
  // Also where a value would go on in the next line if lines were not kept apart.
  const std::string text =
      "a 192.168.20.17\n\npassword=x\nalice\r\npassword =\n\"next\" line\n{\"token\":\n\"v\"}\n"
      "api_key:\n carol\nsecret=\"open\nquote\" 10.1.2.3\nno end 3c:7c:3f:1a:2b:9e";
  StandIns first_ins, second_ins;
  PrivateMasker first(fixture_names(), first_ins);
  PrivateMasker second(fixture_names(), second_ins);
  EXPECT_EQ(mask_through_stream(first, text), second.mask_text(text));
}

TEST(MaskStream, LongLinesCutIntoPiecesLeakNothing) {
  struct Case {
    const char* name;
    std::string line;
    const char* leak;  // must not appear in the output
    size_t marks;      // how many secret marks the output holds
  };
  const std::string long_value(3 * kMaskPieceMax, 'V');
  const Case kCases[] = {
      {"addresses across every cut", [] {
         std::string s;
         while (s.size() < 4 * kMaskPieceMax) s += "from 192.168.20.17 ";
         return s;
       }(), "192.168.20.17", 0},
      {"bare value longer than a piece", "x password=" + long_value + " tail", "VVVV", 1},
      {"quoted value longer than a piece", "x password=\"" + long_value + " w\" tail", "VVVV", 1},
      {"JSON value longer than a piece", "{\"token\": \"" + long_value + "\"}", "VVVV", 1},
      // The first piece would end in the backslash of an escaped quote.
      {"JSON escape across a cut",
       "{\"token\": \"" + std::string(kMaskPieceMax - 12, 'V') + "\\\"" + long_value + "\"}", "VVVV", 1},
      {"header value longer than a piece", "Authorization: Bearer " + long_value, "VVVV", 1},
      // No blank to cut at: the piece ends inside the run of letters.
      {"no blank at all", std::string(3 * kMaskPieceMax, 'a') + " alice", "alice", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StandIns stand_ins;
    PrivateMasker masker(fixture_names(), stand_ins);
    std::string out = mask_through_stream(masker, c.line + "\nnext alice\n");
    EXPECT_EQ(out.find(c.leak), std::string::npos);
    size_t marks = 0;
    for (size_t at = out.find(kSecretMark); at != std::string::npos; at = out.find(kSecretMark, at + 1)) {
      ++marks;
    }
    EXPECT_EQ(marks, c.marks);
    // The secret ends with its line: the next line is masked as usual, not swallowed.
    EXPECT_NE(out.find("\nnext user-1\n"), std::string::npos);
  }
}

// Each kind of value at each place around a cut of a small piece: the stream's output is the
// whole text's, so no value was split, and none is left in clear.
TEST(MaskStream, NoCutSplitsAValue) {
  constexpr size_t kPiece = 160;
  struct Value {
    const char* text;
    const char* original;  // what must not be in the output
  } const kValues[] = {
      {"192.168.20.17", "192.168.20.17"},
      {"2a02:810d:4b3f:9a00::17", "2a02:810d"},
      {"3c:7c:3f:1a:2b:9e", "3c:7c:3f"},
      {"3C-7C-3F-1A-2B-9F", "3C-7C-3F"},
      {"3c7c.3f1a.2b9e", "3c7c.3f1a"},
      {"bob.builder@example.org", "bob.builder"},
      {"kivo-nas", "kivo-nas"},
      {"carol", "carol"},
      {"password=Zq81!topsecret", "topsecret"},
      {"api_key = \"k3y VALUE, 42\"", "VALUE"},
      {"{\"token\": \"tok en,Vxq\\\"ue\"}", "Vxq"},
      {"{\"auth\": {\"type\": \"x y\", \"value\": \"s3cr3t\", \"n\": [1, \"a,b\"]}}", "s3cr3t"},
      {"AKIAIOSFODNN7EXAMPLE", "IOSFODNN7"},
      {"ghp_aBcD1234eFgH5678iJkL9012mNoP3456qRsT", "aBcD1234"},
      {"xoxb-123456789012-abcdefABCDEF", "abcdefABCDEF"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "c2lnbmF0dXJl"},
      {"Bearer 9f8e7d6c5b4a3f2e1d0c", "9f8e7d6c5b4a"},
      {"http://carol:Wint3r2024@10.1.2.3/x", "Wint3r2024"},
  };
  // Fillers to pack a long line with: commas and blanks are where cuts may fall.
  const std::string kFillers[] = {"a,", "ab ", "x=1;"};
  std::string text;
  for (const Value& value : kValues) {
    for (const std::string& filler : kFillers) {
      for (size_t before = 0; before < kPiece + 8; ++before) {
        std::string line;
        while (line.size() < before) line += filler;
        line.resize(before);
        // The filler's last byte sets the value apart.
        line += filler.back() + std::string(value.text) + filler.back();
        while (line.size() < 3 * kPiece) line += filler;
        text += line + "\n";
      }
    }
  }
  StandIns whole_ins, cut_ins;
  PrivateMasker whole(fixture_names(), whole_ins);
  PrivateMasker cut(fixture_names(), cut_ins);
  const std::string expected = whole.mask_text(text);
  const std::string out = mask_through_stream(cut, text, kPiece);
  EXPECT_TRUE(out == expected);
  for (const Value& value : kValues) {
    const size_t at = out.find(value.original);
    EXPECT_EQ(at, std::string::npos) << value.text << ": " << out.substr(at < 80 ? 0 : at - 80, 160);
  }
  // Line by line, to say where they differ.
  for (size_t a = 0, b = 0; a < out.size() && b < expected.size();) {
    const size_t a_end = out.find('\n', a);
    const size_t b_end = expected.find('\n', b);
    if (out.compare(a, a_end - a, expected, b, b_end - b) != 0) {
      ADD_FAILURE() << out.substr(a, a_end - a) << "\n" << expected.substr(b, b_end - b);
      break;
    }
    a = a_end + 1;
    b = b_end + 1;
  }
}

// The many-at-a-time search of two-byte starts against a byte-by-byte one, over texts whose
// pairs fall at every place of three blocks and at the text's end, with more groups than
// it has bits (which then share theirs) and groups of several bytes.
TEST(PairScan, FindsWhatAByteByByteSearchFinds) {
  struct Group {
    std::string firsts, seconds;
  };
  const std::vector<Group> kGroups = {{"k", "iI"}, {"K", "iI"}, {"\xe2", "\x84"}, {"a", "l"},
                                      {"c", "a"},  {"-", "B"},  {":", "/"},       {"A", "KS"},
                                      {"g", "h"},  {"\xc5", ""}};
  for (size_t used = 1; used <= kGroups.size(); ++used) {
    masking::PairScan scan;
    for (size_t g = 0; g < used; ++g) scan.add(kGroups[g].firsts, kGroups[g].seconds);
    auto exact = [&](const std::string& text, size_t i) {
      for (size_t g = 0; g < used; ++g) {
        const Group& group = kGroups[g];
        if (group.firsts.find(text[i]) != std::string::npos &&
            (group.seconds.empty() || group.seconds.find(text[i + 1]) != std::string::npos)) {
          return true;
        }
      }
      return false;
    };
    for (const Group& group : kGroups) {
      for (size_t at = 0; at < 100; ++at) {
        std::string text(101, 'z');
        text[at] = group.firsts[0];
        text[at + 1] = group.seconds.empty() ? 'q' : group.seconds.back();
        for (size_t from = 0; from <= text.size(); from += 7) {
          size_t expected = from;
          while (expected + 1 < text.size() && !exact(text, expected)) ++expected;
          const size_t found = scan.next(text, from);
          // Beyond eight groups, the bits shared may find more than the groups' pairs, never less.
          if (used <= 8) {
            EXPECT_EQ(found, expected) << "groups " << used << " pair at " << at << " from " << from;
          } else {
            EXPECT_LE(found, expected) << "groups " << used << " pair at " << at << " from " << from;
          }
          if (found + 1 < text.size()) {
            EXPECT_TRUE(scan.at(text, found));
          }
        }
      }
    }
  }
}

// The addresses of fixed shape, read by hand, end where RE2 ends the pattern they stand for,
// over random texts of the bytes those patterns are made of.
TEST(FixedForms, EndWhereTheirPatternsEnd) {
  const re2::RE2 mac("[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2}){5}"
                     "|[0-9A-Fa-f]{4}\\.[0-9A-Fa-f]{4}\\.[0-9A-Fa-f]{4}");
  const re2::RE2 ipv4("\\d{1,3}(?:\\.\\d{1,3}){3}");
  ASSERT_TRUE(mac.ok() && ipv4.ok());
  const std::string bytes = "0123456789aFfG:-.. ";
  std::mt19937_64 random(0x2545f4914f6cdd1dULL);
  auto next = [&random] { return random(); };
  auto pattern_end = [](const re2::RE2& pattern, const std::string& text) {
    re2::StringPiece found;
    if (!pattern.Match(text, 0, text.size(), re2::RE2::ANCHOR_START, &found, 1)) return masking::kNone;
    return found.size();
  };
  for (int round = 0; round < 300000; ++round) {
    std::string text(next() % 24, ' ');
    // Mostly digits and one kind of separator, so that whole addresses come up often.
    const char separator = ":-."[next() % 3];
    for (char& c : text) c = next() % 4 == 0 ? (next() % 8 == 0 ? bytes[next() % bytes.size()] : separator)
                                             : bytes[next() % 10];
    ASSERT_EQ(masking::mac_end(text, 0), pattern_end(mac, text)) << text;
    ASSERT_EQ(masking::ipv4_end(text, 0), pattern_end(ipv4, text)) << text;
  }
}

// A thread's table of spellings finds each one added, through its growth, and no other: not
// one that differs in its last byte or its length.
TEST(KnownSpellings, FindsWhatWasAddedAndNothingElse) {
  std::vector<std::string> spellings;
  for (int n = 0; n < 5000; ++n) spellings.push_back("10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256));
  std::vector<StandIn> stand_ins(spellings.size());
  KnownSpellings known;
  for (size_t i = 0; i < spellings.size(); ++i) {
    EXPECT_EQ(known.find(spellings[i]), nullptr) << spellings[i];
    known.add(spellings[i], &stand_ins[i]);
    known.add(spellings[i], &stand_ins[0]);  // the first one added holds
  }
  for (size_t i = 0; i < spellings.size(); ++i) {
    EXPECT_EQ(known.find(spellings[i]), &stand_ins[i]) << spellings[i];
    std::string changed = spellings[i];
    changed.back() = 'x';
    EXPECT_EQ(known.find(changed), nullptr) << changed;
    EXPECT_EQ(known.find(spellings[i] + "x"), nullptr) << spellings[i];
  }
  EXPECT_EQ(known.find(""), nullptr);
  EXPECT_EQ(known.find("10.0.0."), nullptr);
}

// The decisions are published once each, in the order made, past a chunk's end and while threads
// decide at once; a masker that takes them in masks as the one that made them did.
TEST(StandIns, PublishesEachDecisionOnceForTheMaskers) {
  StandIns stand_ins;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Every thread decides the same 5000 spellings, as the threads of a run meet the same values.
    threads.emplace_back([&stand_ins] {
      for (int n = 0; n < 5000; ++n) {
        const std::string spelling = "10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256);
        stand_ins.decide(MaskKind::kIpv4, spelling, spelling, spelling.size());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(stand_ins.decided_count(), 5000u);
  std::set<const StandIns::Decided*> seen;
  for (size_t i = 0; i < stand_ins.decided_count(); ++i) {
    const auto [kind, decided] = stand_ins.decided_at(i);
    EXPECT_EQ(kind, MaskKind::kIpv4);
    EXPECT_EQ(stand_ins.find(kind, decided->first), decided) << decided->first;
    EXPECT_TRUE(seen.insert(decided).second) << decided->first << " published twice";
  }

  StandIns shared;
  PrivateMasker first(fixture_names(), shared);
  PrivateMasker second(fixture_names(), shared);
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string text = "from 192.168.20.17 to bob@example.org\n";
  const std::string masked = first.mask_text(text);
  second.take_in_decided();
  EXPECT_EQ(second.mask_text(text), masked);
  EXPECT_EQ(second.mask_text("then 192.168.20.18\n"), "then 198.18.0.2\n");
  EXPECT_EQ(shared.count(MaskKind::kIpv4), 2u);
}

}  // namespace
