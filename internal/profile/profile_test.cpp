#include "internal/profile/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "internal/profile/parser.h"
#include "tests/fixture/pki.h"

namespace velmora::profile {
namespace {

using testing::FixtureProfile;
using testing::ProfileOptions;

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// 1-based number of the nth line equal to text (n from 1); 0 when absent.
int lineOf(const std::string& profile, const std::string& text, int n = 1) {
  auto lines = splitLines(profile);
  for (size_t k = 0; k < lines.size(); ++k) {
    if (lines[k] == text && --n == 0) return static_cast<int>(k + 1);
  }
  return 0;
}

std::string replaceLine(const std::string& p, int line, const std::string& with) {
  auto lines = splitLines(p);
  lines[static_cast<size_t>(line - 1)] = with;
  return joinLines(lines);
}

std::string insertLine(const std::string& p, int before, const std::string& what) {
  auto lines = splitLines(p);
  lines.insert(lines.begin() + (before - 1), what);
  return joinLines(lines);
}

std::string truncateAfter(const std::string& p, int line) {
  auto lines = splitLines(p);
  lines.resize(static_cast<size_t>(line));
  return joinLines(lines);
}

// The refusal's text form, or "ok".
std::string verdict(const std::string& profile) {
  auto r = Validate(profile);
  return r ? "ok" : r.error().Text();
}

// Replaces the lines of one block (between <tag> and </tag>) with body.
std::string withBlock(const std::string& p, const std::string& tag, const std::string& body) {
  size_t open = p.find("<" + tag + ">\n");
  size_t close = p.find("</" + tag + ">\n");
  size_t from = open + tag.size() + 3;
  return p.substr(0, from) + body + p.substr(close);
}

// A synthetic PEM object: n body lines of width characters of valid base64.
std::string pemObject(const std::string& label, int n, size_t width = 64) {
  std::string s = "-----BEGIN " + label + "-----\n";
  for (int k = 0; k < n; ++k) s += std::string(width, 'A') + "\n";
  return s + "-----END " + label + "-----\n";
}

const std::string& base() {
  static const std::string p = FixtureProfile();
  return p;
}

TEST(ErrorText, LinePrefixOnlyWithALine) {
  EXPECT_EQ((Error{7, "X"}.Text()), "строка 7: X");
  EXPECT_EQ((Error{0, "X"}.Text()), "X");
  EXPECT_EQ((Error{-1, "X"}.Text()), "X");
}

TEST(Validate, AcceptsFixtureProfilesAndReportsTheirValues) {
  struct Case {
    ProfileOptions opt;
    std::string proto;
    int cas;
  };
  const Case cases[] = {
      {{}, "udp", 1},
      {{.proto = "tcp-client"}, "tcp-client", 1},
      {{.exitNotify = true}, "udp", 1},
      {{.caCount = 2}, "udp", 2},
      {{.caCount = 3}, "udp", 3},
      {{.caCount = 4}, "udp", 4},
      {{.finalNewline = false}, "udp", 1},
      {{.largest = true}, "udp", 4},
      {{.host = "vpn.example-1.net", .port = "65535", .cn = "srv_1.a-b"}, "udp", 1},
  };
  for (const Case& c : cases) {
    std::string p = FixtureProfile(c.opt);
    auto r = Validate(p);
    ASSERT_TRUE(r) << r.error().Text() << "\n" << p;
    EXPECT_EQ(r->Proto, c.proto);
    EXPECT_EQ(r->Host, c.opt.host);
    EXPECT_EQ(r->Port, std::stoi(c.opt.port));
    EXPECT_EQ(r->CN, c.opt.cn);
    EXPECT_EQ(r->CAs, c.cas);
  }
}

TEST(Validate, LargestFixtureIsNearTheLimit) {
  std::string p = FixtureProfile({.largest = true});
  EXPECT_LE(p.size(), kMaxBytes);
  EXPECT_GT(p.size(), kMaxBytes - 1024);
  EXPECT_EQ(verdict(p), "ok");
}

TEST(Validate, SizeRuleComesFirstAndExactLimitPasses) {
  std::string big(kMaxBytes + 1, '\t');  // would be refused for its bytes otherwise
  EXPECT_EQ(verdict(big), "профиль больше 32 КБ");
  std::string exact(kMaxBytes, '\t');
  EXPECT_EQ(verdict(exact), "строка 1: управляющий или не-ASCII символ");
  // A real profile padded with body lines to exactly 32768 bytes is not refused for size.
  std::string p = FixtureProfile({.largest = true});
  std::string padded = p + std::string(kMaxBytes - p.size(), 'x');
  ASSERT_EQ(padded.size(), kMaxBytes);
  EXPECT_NE(verdict(padded), "профиль больше 32 КБ");
  EXPECT_EQ(verdict(padded + "x"), "профиль больше 32 КБ");
}

TEST(Validate, BytesAndBlankLines) {
  const std::string& p = base();
  const int n = static_cast<int>(splitLines(p).size());
  std::string crlf;
  for (char c : p) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto at = [&](int line, const std::string& what, size_t col) {
    auto lines = splitLines(p);
    lines[static_cast<size_t>(line - 1)].insert(col, what);
    return joinLines(lines);
  };
  const std::string kCR = "возврат каретки (CRLF) не допускается: строки разделяются одним «\\n»";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "профиль пуст"},
      {"\n", "строка 1: пустая строка не допускается"},
      {p + "\n", "строка " + std::to_string(n + 1) + ": пустая строка не допускается"},
      {insertLine(p, 5, ""), "строка 5: пустая строка не допускается"},
      {crlf, "строка 1: " + kCR},
      {at(6, "\r", 3), "строка 6: " + kCR},
      {at(4, "\t", 6), "строка 4: управляющий или не-ASCII символ"},
      {at(20, "\t", 0), "строка 20: управляющий или не-ASCII символ"},
      {at(3, std::string(1, '\0'), 2), "строка 3: в профиле нулевой байт (NUL)"},
      {at(2, "\xd0\xb4", 1), "строка 2: управляющий или не-ASCII символ"},
      {at(9, "\x7f", 1), "строка 9: управляющий или не-ASCII символ"},
      {at(9, "\x1b", 1), "строка 9: управляющий или не-ASCII символ"},
      {at(9, "\xff", 1), "строка 9: управляющий или не-ASCII символ"},
      // The first bad byte wins, whatever follows.
      {at(2, "\t", 0) + std::string(1, '\0'), "строка 2: управляющий или не-ASCII символ"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.in), c.want) << ::testing::PrintToString(c.in.substr(0, 80));
}

TEST(Validate, TemplateLines) {
  const std::string& p = base();
  const std::string udpExit = FixtureProfile({.exitNotify = true});
  const std::string tcpExit = FixtureProfile({.proto = "tcp-client", .exitNotify = true});
  const std::string kForbid = " запрещена: профиль принимается только по фиксированному шаблону";
  const int caLine = lineOf(p, "<ca>");
  ASSERT_EQ(caLine, 13);
  struct Case {
    std::string in, want;
  } cases[] = {
      {replaceLine(p, 1, "client "), "строка 1: директива «client» не соответствует шаблону (ожидалось «client»)"},
      {replaceLine(p, 1, "Client"), "строка 1: строка не соответствует шаблону (ожидалось «client»)"},
      {insertLine(p, 1, "# comment"), "строка 1: строка не соответствует шаблону (ожидалось «client»)"},
      {insertLine(p, 1, ";client"), "строка 1: строка не соответствует шаблону (ожидалось «client»)"},
      {replaceLine(p, 2, "dev tap"), "строка 2: директива «dev» не соответствует шаблону (ожидалось «dev tun»)"},
      {replaceLine(p, 4, "route 10.0.0.0 255.0.0.0"), "строка 4: директива «route»" + kForbid},
      {insertLine(p, 2, "<connection>"), "строка 2: тег «<connection>»" + kForbid},
      {insertLine(p, caLine, "<cert>"), "строка 13: тег «<cert>»" + kForbid},
      {insertLine(p, 7, "management 127.0.0.1 7505"), "строка 7: директива «management»" + kForbid},
      {insertLine(p, 7, "management-hold"), "строка 7: директива «management-hold»" + kForbid},
      {insertLine(p, 7, "managemen x"), "строка 7: директива «managemen» не соответствует шаблону (ожидалось «persist-tun»)"},
      // proto
      {replaceLine(p, 3, "proto  udp"), "строка 3: директива «proto» не соответствует шаблону (ожидалось «proto udp|tcp-client»)"},
      {replaceLine(p, 3, "proto udp "), "строка 3: директива «proto» не соответствует шаблону (ожидалось «proto udp|tcp-client»)"},
      {replaceLine(p, 3, "proto"), "строка 3: директива «proto» не соответствует шаблону (ожидалось «proto udp|tcp-client»)"},
      {replaceLine(p, 3, "proto tcp"), "строка 3: proto: допустимо только udp или tcp-client"},
      {replaceLine(p, 3, "proto UDP"), "строка 3: proto: допустимо только udp или tcp-client"},
      {replaceLine(p, 3, "proto udp6"), "строка 3: proto: допустимо только udp или tcp-client"},
      // remote
      {replaceLine(p, 4, "remote 1.2.3.4"), "строка 4: директива «remote» не соответствует шаблону (ожидалось «remote <хост> <порт>»)"},
      {replaceLine(p, 4, "remote 1.2.3.4 443 udp"), "строка 4: директива «remote» не соответствует шаблону (ожидалось «remote <хост> <порт>»)"},
      {replaceLine(p, 4, "remote 1.2.3 443"), "строка 4: remote: недопустимое имя или адрес сервера"},
      {replaceLine(p, 4, "remote a..b 443"), "строка 4: remote: недопустимое имя или адрес сервера"},
      {replaceLine(p, 4, "remote 1.2.3.4 0"), "строка 4: remote: порт — число от 1 до 65535"},
      // A bad host is reported before a bad port.
      {replaceLine(p, 4, "remote -a 0"), "строка 4: remote: недопустимое имя или адрес сервера"},
      // verify-x509-name
      {replaceLine(p, 10, "verify-x509-name server name-prefix"), "строка 10: verify-x509-name: CN — [A-Za-z0-9._-]{1,64}, тип — name"},
      {replaceLine(p, 10, "verify-x509-name " + std::string(65, 'a') + " name"), "строка 10: verify-x509-name: CN — [A-Za-z0-9._-]{1,64}, тип — name"},
      {replaceLine(p, 10, "verify-x509-name ser/ver name"), "строка 10: verify-x509-name: CN — [A-Za-z0-9._-]{1,64}, тип — name"},
      {replaceLine(p, 10, "verify-x509-name server"), "строка 10: директива «verify-x509-name» не соответствует шаблону (ожидалось «verify-x509-name <CN> name»)"},
      // explicit-exit-notify
      {tcpExit, "строка 13: explicit-exit-notify при tcp-client не допускается"},
      {insertLine(p, caLine, "explicit-exit-notify 2"), "строка 13: директива «explicit-exit-notify» не соответствует шаблону (ожидалось «<ca>»)"},
      {insertLine(udpExit, caLine + 1, "explicit-exit-notify 1"), "строка 14: директива «explicit-exit-notify» не соответствует шаблону (ожидалось «<ca>»)"},
      // order of the fixed lines
      {replaceLine(replaceLine(p, 5, "persist-key"), 6, "nobind"), "строка 5: директива «persist-key» не соответствует шаблону (ожидалось «nobind»)"},
      {replaceLine(replaceLine(p, 11, "tls-version-min 1.2"), 12, "data-ciphers AES-256-GCM:CHACHA20-POLY1305"),
       "строка 11: директива «tls-version-min» не соответствует шаблону (ожидалось «data-ciphers AES-256-GCM:CHACHA20-POLY1305»)"},
      // truncation and trailing lines
      {"", "профиль пуст"},
      {truncateAfter(p, 12), "профиль оборван: ожидалось «<ca>»"},
      {truncateAfter(udpExit, 13), "профиль оборван: ожидалось «<ca>»"},
      {truncateAfter(p, 2), "профиль оборван: ожидалось «proto udp|tcp-client»"},
      {truncateAfter(p, 3), "профиль оборван: ожидалось «remote <хост> <порт>»"},
      {truncateAfter(p, 9), "профиль оборван: ожидалось «verify-x509-name <CN> name»"},
      {truncateAfter(p, lineOf(p, "</key>")), "профиль оборван: ожидалось «<tls-crypt-v2>»"},
      {p + "client\n", "строка " + std::to_string(lineOf(p, "</tls-crypt-v2>") + 1) + ": лишняя строка после профиля"},
      {p + "</tls-crypt-v2>\n", "строка " + std::to_string(lineOf(p, "</tls-crypt-v2>") + 1) + ": лишняя строка после профиля"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.in), c.want);
  EXPECT_EQ(verdict(udpExit), "ok");
  EXPECT_EQ(verdict(truncateAfter(udpExit, 13) + "<ca>"), "блок <ca> не закрыт");
}

TEST(Validate, Blocks) {
  const std::string& p = base();
  const int ca = lineOf(p, "<ca>");
  const int cert = lineOf(p, "<cert>");
  const int key = lineOf(p, "<key>");
  const std::string& k = testing::TestPki().clientKey;
  const std::string& c = testing::TestPki().clientCert;
  auto L = [](int n) { return "строка " + std::to_string(n) + ": "; };
  const std::string keyBody = k.substr(k.find('\n') + 1, k.find("-----END") - k.find('\n') - 1);
  struct Case {
    std::string in, want;
  } cases[] = {
      {withBlock(p, "ca", ""), L(ca + 1) + "в блоке <ca> должно быть PEM-блоков: от 1 до 4, найдено 0"},
      {FixtureProfile({.caCount = 5}), L(lineOf(FixtureProfile({.caCount = 5}), "</ca>")) +
                                           "в блоке <ca> должно быть PEM-блоков: от 1 до 4, найдено 5"},
      {withBlock(p, "cert", c + c), L(lineOf(withBlock(p, "cert", c + c), "</cert>")) +
                                        "в блоке <cert> должно быть PEM-блоков: от 1 до 1, найдено 2"},
      {replaceLine(p, lineOf(p, "</ca>"), "<cert>"), L(lineOf(p, "</ca>")) + "в блоке <ca> ожидалась строка «-----BEGIN CERTIFICATE-----»"},
      {withBlock(p, "key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + keyBody + "-----END ENCRYPTED PRIVATE KEY-----\n"),
       L(key + 1) + "закрытый ключ зашифрован паролем: такие профили не принимаются"},
      {withBlock(p, "key", "-----BEGIN RSA PRIVATE KEY-----\n" + keyBody + "-----END RSA PRIVATE KEY-----\n"),
       L(key + 1) + "в блоке <key> метка PEM «RSA PRIVATE KEY» не допускается (ожидалась «PRIVATE KEY»)"},
      {withBlock(p, "key", c), L(key + 1) + "в блоке <key> метка PEM «CERTIFICATE» не допускается (ожидалась «PRIVATE KEY»)"},
      {withBlock(p, "key", "-----BEGIN PRIVATE KEY----- \n" + keyBody + "-----END PRIVATE KEY-----\n"),
       L(key + 1) + "в блоке <key> ожидалась строка «-----BEGIN PRIVATE KEY-----»"},
      {withBlock(p, "cert", "-----BEGIN " + std::string(49, 'C') + "-----\nAAAA\n-----END CERTIFICATE-----\n"),
       L(cert + 1) + "в блоке <cert> ожидалась строка «-----BEGIN CERTIFICATE-----»"},
      {withBlock(p, "cert", "-----BEGIN " + std::string(48, 'C') + "-----\nAAAA\n-----END CERTIFICATE-----\n"),
       L(cert + 1) + "в блоке <cert> метка PEM «" + std::string(48, 'C') + "» не допускается (ожидалась «CERTIFICATE»)"},
      {withBlock(p, "cert", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"),
       L(cert + 1) + "содержимое PEM в блоке <cert> не является base64"},
      {withBlock(p, "cert", pemObject("CERTIFICATE", 3, 100)), "ok"},
      {withBlock(p, "cert", pemObject("CERTIFICATE", 3, 100) + ""), "ok"},
      {withBlock(p, "cert", "-----BEGIN CERTIFICATE-----\n" + std::string(101, 'A') + "\n-----END CERTIFICATE-----\n"),
       L(cert + 2) + "строка PEM в блоке <cert> длиннее 100 знаков"},
      // Too long wins over bad characters on the same line.
      {withBlock(p, "cert", "-----BEGIN CERTIFICATE-----\n" + std::string(101, ':') + "\n-----END CERTIFICATE-----\n"),
       L(cert + 2) + "строка PEM в блоке <cert> длиннее 100 знаков"},
      {withBlock(p, "cert", "-----BEGIN CERTIFICATE-----\nAAAA\nAA==\nAAAA\n-----END CERTIFICATE-----\n"),
       L(cert + 1) + "содержимое PEM в блоке <cert> не является base64"},
      {withBlock(p, "cert", "-----BEGIN CERTIFICATE-----\nAAAAA\n-----END CERTIFICATE-----\n"),
       L(cert + 1) + "содержимое PEM в блоке <cert> не является base64"},
      {withBlock(p, "cert", "-----BEGIN CERTIFICATE-----\nAAAAAA\n-----END CERTIFICATE-----\n"),
       L(cert + 1) + "содержимое PEM в блоке <cert> не является base64"},
      {withBlock(p, "cert", "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"), "ok"},
      {withBlock(p, "cert", "-----BEGIN CERTIFICATE-----\nAB==\n-----END CERTIFICATE-----\n"), "ok"},  // unused bits
      {withBlock(p, "key", "-----BEGIN PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n" + keyBody + "-----END PRIVATE KEY-----\n"),
       L(key + 2) + "в блоке <key> строка PEM содержит недопустимые знаки или лишнюю метку"},
      {withBlock(p, "key", "-----BEGIN PRIVATE KEY-----\n" + keyBody + "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n"),
       L(key + 1 + 1 + lineOf(joinLines(splitLines(keyBody)), splitLines(keyBody).back())) +
           "в блоке <key> строка PEM содержит недопустимые знаки или лишнюю метку"},
      {withBlock(p, "key", "-----BEGIN PRIVATE KEY-----\n" + keyBody + "-----END CERTIFICATE-----\n-----END PRIVATE KEY-----\n"),
       L(key + 2 + static_cast<int>(splitLines(keyBody).size())) + "в блоке <key> строка PEM содержит недопустимые знаки или лишнюю метку"},
      {truncateAfter(p, key + 2), "блок <key> не закрыт"},
      {truncateAfter(p, key + 1), "блок <key> не закрыт"},
      {truncateAfter(p, lineOf(p, "-----END PRIVATE KEY-----")), "блок <key> не закрыт"},
      // The 200-line limits: one object of 198 body lines fits, 199 overflows the block,
      // 200 overflows the object.
      {withBlock(p, "cert", pemObject("CERTIFICATE", 198)), "ok"},
      {withBlock(p, "cert", pemObject("CERTIFICATE", 199)), L(cert + 1 + 201) + "блок <cert> длиннее 200 строк"},
      {withBlock(p, "cert", pemObject("CERTIFICATE", 200)), L(cert + 1 + 201) + "блок <cert> длиннее 200 строк"},
      {withBlock(p, "cert", pemObject("CERTIFICATE", 250)), L(cert + 1 + 201) + "блок <cert> длиннее 200 строк"},
      // Several objects share the block's 200 lines.
      {withBlock(p, "ca", pemObject("CERTIFICATE", 98) + pemObject("CERTIFICATE", 98)), "ok"},
      {withBlock(p, "ca", pemObject("CERTIFICATE", 98) + pemObject("CERTIFICATE", 99)),
       L(ca + 1 + 201) + "блок <ca> длиннее 200 строк"},
  };
  for (const Case& cs : cases) EXPECT_EQ(verdict(cs.in), cs.want);

  auto r = Validate(withBlock(p, "ca", pemObject("CERTIFICATE", 1) + pemObject("CERTIFICATE", 1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CAs, 2);
}

TEST(Values, Host) {
  const std::string label63(63, 'a');
  std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"1.2.3.4", true},       {"0.0.0.0", true},       {"255.255.255.255", true},
      {"vpn.example.com", true}, {"a", true},           {"a-b.c1", true},
      {"1.2.3.x", true},       {"x1", true},            {"1x", true},
      {host253, true},         {host253 + "b", false},  {label63, true},
      {std::string(64, 'a'), false},
      {"", false},             {"1.2.3", false},        {"1.2.3.4.5", false},
      {"01.2.3.4", false},     {"1.2.3.256", false},    {"1.2.3.0400", false},
      {"-a.b", false},         {"a-.b", false},         {"a..b", false},
      {".a", false},           {"a.", false},           {"host.1", false},
      {"::1", false},          {"a_b", false},          {"a b", false},
      {"1.2.3.4:443", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validHost(c.host), c.ok) << c.host;
}

TEST(Values, PortAndCN) {
  struct PortCase {
    std::string text;
    int want;  // 0: refused
  } ports[] = {{"1", 1}, {"443", 443}, {"65535", 65535}, {"0", 0}, {"080", 0}, {"65536", 0},
               {"99999", 0}, {"100000", 0}, {"", 0}, {"+1", 0}, {"1 ", 0}, {"-1", 0}};
  for (const PortCase& c : ports) {
    int got = 0;
    EXPECT_EQ(validPort(c.text, &got), c.want != 0) << c.text;
    if (c.want != 0) {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_TRUE(validCN("server"));
  EXPECT_TRUE(validCN(std::string(64, 'z')));
  EXPECT_TRUE(validCN("a.b_c-d"));
  EXPECT_FALSE(validCN(std::string(65, 'z')));
  EXPECT_FALSE(validCN(""));
  EXPECT_FALSE(validCN("a b"));
  EXPECT_FALSE(validCN("a/b"));
}

TEST(Values, DescribeAndForbiddenSet) {
  EXPECT_EQ(forbiddenCount(), 42u);
  struct Case {
    std::string line, text;
    bool forbidden;
  } cases[] = {
      {"route 10.0.0.0 255.0.0.0", "директива «route»", true},
      {"up /bin/sh", "директива «up»", true},
      {"management", "директива «management»", true},
      {"management-hold", "директива «management-hold»", true},
      {"managemen", "директива «managemen»", false},
      {"client", "директива «client»", false},
      {"Client", "строка", false},
      {"# up", "строка", false},
      {"--up x", "строка", false},
      {"a" + std::string(32, 'b'), "строка", false},
      {"<connection>", "тег «<connection>»", true},
      {"</ca>", "тег «</ca>»", true},
      {"<ca> x", "строка", false},
  };
  for (const Case& c : cases) {
    Description d = describe(c.line);
    EXPECT_EQ(d.text, c.text) << c.line;
    EXPECT_EQ(d.forbidden, c.forbidden) << c.line;
  }
}

TEST(Values, Base64) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},          {"QQ==", true, "A"},   {"QUI=", true, "AB"},   {"QUJD", true, "ABC"},
      {"QUJDRA==", true, "ABCD"}, {"QR==", true, "E"}, {"Q===", false, ""},   {"====", false, ""},
      {"QQ=A", false, ""},     {"QQ", false, ""},     {"QQ==QUJD", false, ""}, {"=QQ=", false, ""},
      {"QU I", false, ""},     {"QUJ-", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(decodeBase64(c.in, &out), c.ok) << c.in;
    if (c.ok && c.out != "E") {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// Every accepted text is made of template lines only, checked independently of the parser.
bool onlyTemplateLines(const std::string& text) {
  static const std::vector<std::string> fixed = {
      "client", "dev tun", "proto udp", "proto tcp-client", "nobind", "persist-key", "persist-tun",
      "auth-nocache", "remote-cert-tls server", "data-ciphers AES-256-GCM:CHACHA20-POLY1305",
      "tls-version-min 1.2", "explicit-exit-notify 1", "<ca>", "</ca>", "<cert>", "</cert>", "<key>",
      "</key>", "<tls-crypt-v2>", "</tls-crypt-v2>"};
  bool inBlock = false;
  for (const std::string& l : splitLines(text)) {
    if (l.starts_with("<")) {
      if (std::find(fixed.begin(), fixed.end(), l) == fixed.end()) return false;
      inBlock = l[1] != '/';
      continue;
    }
    if (inBlock) {
      if (l.starts_with("-----BEGIN ") || l.starts_with("-----END ")) continue;
      if (l.empty() || l.size() > 100 || l.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos) return false;
      continue;
    }
    if (std::find(fixed.begin(), fixed.end(), l) != fixed.end()) continue;
    if (l.starts_with("remote ") && std::count(l.begin(), l.end(), ' ') == 2 &&
        l.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.- ") == std::string::npos) continue;
    if (l.starts_with("verify-x509-name ") && l.ends_with(" name") && std::count(l.begin(), l.end(), ' ') == 2) continue;
    return false;
  }
  return true;
}

bool base64Only(const std::string& l) {
  return l.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos;
}

// The forbidden names, for the injection tests.
const std::vector<std::string>& forbiddenNames() {
  static const std::vector<std::string> v = {
      "up", "down", "route-up", "route-pre-down", "ipchange", "learn-address", "tls-verify",
      "auth-user-pass-verify", "client-connect", "client-disconnect", "plugin", "script-security",
      "config", "log", "log-append", "syslog", "writepid", "status", "cd", "chroot", "daemon", "user",
      "group", "route", "route-noexec", "redirect-gateway", "redirect-private", "dhcp-option", "setenv",
      "setenv-safe", "pull-filter", "push-peer-info", "echo", "engine", "auth-user-pass", "askpass",
      "pkcs12", "ca", "cert", "key", "tls-auth", "tls-crypt", "management", "management-hold",
      "management-client-auth", "management-external-key"};
  return v;
}

TEST(Injection, ForbiddenDirectiveAtEveryPosition) {
  const std::string kForbid = " запрещена: профиль принимается только по фиксированному шаблону";
  for (const ProfileOptions& opt : {ProfileOptions{}, ProfileOptions{.exitNotify = true}}) {
    const std::string p = FixtureProfile(opt);
    const auto lines = splitLines(p);
    const int firstBlock = lineOf(p, "<ca>");
    for (const std::string& name : forbiddenNames()) {
      for (const std::string& line : {name, name + " x", name + " 1 2 3"}) {
        for (int k = 1; k <= static_cast<int>(lines.size()) + 1; ++k) {
          // Inserted before line k, and in place of line k.
          // A bare name of base64 letters is data inside a PEM body, not a directive.
          std::string ins = insertLine(p, k, line);
          auto r = Validate(ins);
          if (r) {
            ASSERT_TRUE(base64Only(line) && k > firstBlock && onlyTemplateLines(ins)) << line << " before line " << k;
            continue;
          }
          if (k <= firstBlock) {
            EXPECT_EQ(r.error().Text(), "строка " + std::to_string(k) + ": директива «" + name + "»" + kForbid);
          }
          if (k <= static_cast<int>(lines.size())) {
            auto r2 = Validate(replaceLine(p, k, line));
            ASSERT_FALSE(r2 && !(base64Only(line) && k > firstBlock)) << "accepted " << line << " as line " << k;
            if (k <= firstBlock) {
              EXPECT_EQ(r2.error().Text(), "строка " + std::to_string(k) + ": директива «" + name + "»" + kForbid);
            }
          }
        }
      }
    }
  }
}

TEST(Injection, TagsAndDisguisesAtEveryPosition) {
  const std::string p = FixtureProfile({.exitNotify = true});
  const auto lines = splitLines(p);
  const std::vector<std::string> extra = {
      "<connection>", "</connection>", "<ca>", "</ca>", "<cert>", "</key>", "<tls-crypt-v2>", "<dh>",
      "<auth-user-pass>", "<http-proxy-user-pass>", "<extra-certs>", "<tls-auth>", " up x", "up\tx",
      "--up x", "#up x", ";up x", "UP x", "remote 1.2.3.4 443", "proto udp", "explicit-exit-notify 1",
      "verify-x509-name server name", "client", "dev tun", "-----BEGIN CERTIFICATE-----",
      "-----END CERTIFICATE-----", "AAAA", "setenv opt up x", "x"};
  for (const std::string& line : extra) {
    for (int k = 1; k <= static_cast<int>(lines.size()) + 1; ++k) {
      std::string ins = insertLine(p, k, line);
      if (Validate(ins)) {
        EXPECT_TRUE(base64Only(line) && onlyTemplateLines(ins)) << "accepted «" << line << "» before line " << k;
      }
    }
  }
}

TEST(Injection, RandomMutationsNeverSmuggleALine) {
  const std::string p = FixtureProfile({.exitNotify = true});
  std::mt19937 rng(12345);
  const std::string pieces[] = {"\r", std::string(1, '\0'), "\t", "\x80", " ", "\n", "\n\n", "<", ">", "#", ";",
                                "-", "=", "up ", "\nup x", "\nroute 10.0.0.0 255.0.0.0", "\n<dh>", "\\", "\"", "'"};
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string m = p;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t pos = rng() % (m.size() + 1);
      switch (rng() % 3) {
        case 0: m.insert(pos, pieces[rng() % std::size(pieces)]); break;
        case 1: if (pos < m.size()) m.erase(pos, 1 + rng() % 4); break;
        default: if (pos < m.size()) m[pos] = static_cast<char>(rng() % 256); break;
      }
    }
    if (Validate(m)) {
      ++accepted;
      ASSERT_TRUE(onlyTemplateLines(m)) << m;
    }
  }
  EXPECT_GT(accepted, 0);  // the check above did run on some accepted mutants
}

TEST(Validate, ConcurrentCallsAgree) {
  const std::string good = FixtureProfile({.largest = true});
  const std::string bad = replaceLine(good, 4, "remote a..b 1");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        if (!Validate(good) || Validate(bad)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmora::profile
