/*
 * Breaks installations on purpose and checks which findings and which error text come out. Nearly
 * every case builds a fresh Installation on disk, wraps its paths in a Verifier, changes a mode,
 * owner, link or manifest, and then calls either the public operations or one internal check.
 * Findings are compared as whole messages with their level, so wording and order are part of what
 * is tested. The file system is the only state shared between a test's steps, which therefore
 * depend on their order. The ACL decision and the manifest decoder work on plain values and are
 * driven by tables.
 */
#include "internal/trust/trust_internal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/base/format.h"
#include "tests/fixture/install.h"
#include "tests/harness.h"

namespace velmora::trust {
namespace {

using testing::Installation;
using testing::InstallOptions;

// Reduces OpenTrusted to yes or no, dropping both the descriptor and the reason. Use it where only
// refusal matters; tests of the reason must call OpenTrusted and read the error.
bool trusted(const Verifier& v, const std::string& path) { return v.OpenTrusted(path).has_value(); }

// Prints one finding per line with the level as a number, for the text shown when an expectation
// fails.
std::string dump(const std::vector<Finding>& fs) {
  std::string s;
  for (const auto& f : fs) s += std::to_string(f.Level) + " " + f.Msg + "\n";
  return s;
}

// Matches level and complete message, not a part of it, so the same text at another level does not
// count. Position is ignored; tests that care about order compare the whole vector.
bool has(const std::vector<Finding>& fs, Level l, const std::string& msg) {
  for (const auto& f : fs) {
    if (f.Level == l && f.Msg == msg) return true;
  }
  return false;
}

// Counts by adding the comparison itself, which is 1 for a finding of level l and 0 otherwise.
int count(const std::vector<Finding>& fs, Level l) {
  int n = 0;
  for (const auto& f : fs) n += f.Level == l;
  return n;
}

// A verifier for the installation whose running program is the installed helper's source.
Verifier verifierFor(const Installation& inst) {
  // The version has to equal helperVersion in the fixture's manifest, or checkOptional would add a
  // version warning to each inspection.
  Verifier v = Verifier::New(inst.Paths(), "1.0.2");
  // Without this replacement the running program would be the test binary, whose checksum is not
  // the one in the manifest.
  v.Executable = [] { return Result<std::string>(testing::HelperBinary()); };
  return v;
}

// Gives an owner that is neither root nor alice. Where the account does not exist 12345 serves as
// well, since lchown by root takes a uid that has no user entry.
uid_t bobUID() {
  auto bob = testing::User("velmora-bob");
  return bob ? bob->uid : 12345;
}

// Base of the tests that touch real owners and modes. They give files to other users with lchown
// and expect root as the owner elsewhere, which an ordinary user cannot set up.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override { VELMORA_REQUIRE_ROOT(); }
};

// Fixes the complete list for an installation without faults. The four entries counted are
// openvpn, manifest.json, allowed-users and the helper copy; a present allowed-users, a present
// copy and an equal version add no line of their own.
TEST_F(TrustTest, CorrectInstallationPasses) {
  Installation inst(InstallOptions{.allowedUsers = "velmora-alice\n"});
  Verifier v = verifierFor(inst);
  Inspection in = v.Inspect();
  // Warnings are counted too, because Verify at the end would pass in spite of them.
  EXPECT_EQ(count(in.Findings, kLevelWarn) + count(in.Findings, kLevelFail), 0) << dump(in.Findings);
  const std::string h = inst.HelperDir();
  // Compares the whole vector, so the order is checked as well: chain, entries, openvpn, manifest,
  // openvpn sum, helper sum. Verify reports the first failure in this order.
  EXPECT_EQ(in.Findings,
            (std::vector<Finding>{
                {kLevelOK, "каталог " + h + " и все предки: root, не симлинки, без записи для группы и остальных"},
                {kLevelOK, "записей в каталоге помощника: 4, все root и без записи для группы и остальных"},
                {kLevelOK, "openvpn: обычный исполняемый файл root, права не шире 0755"},
                {kLevelOK, "manifest.json: помощник 1.0.2, протокол 1, openvpn " + inst.OpenVPNVersion()},
                {kLevelOK, "SHA-256 openvpn совпадает с manifest.json"},
                {kLevelOK, "SHA-256 помощника совпадает с manifest.json"},
            }));
  // Stops here if there is no manifest, since the next line dereferences it.
  ASSERT_TRUE(in.Manifest);
  EXPECT_EQ(in.Manifest->OpenVPNSha256, inst.OpenVPNSha256());
  EXPECT_TRUE(v.Verify());
}

// Verify fails on kLevelFail alone. A missing allowed-users and a manifest without the openvpn sum
// leave warnings behind, and the installation still passes.
TEST_F(TrustTest, WarningsOnlyStillVerify) {
  Installation inst;
  inst.Put("manifest.json", inst.ManifestWith({{"openvpnSha256", ""}, {"helperSha256", ""}}));
  Verifier v = verifierFor(inst);
  auto fs = v.Inspect().Findings;
  EXPECT_TRUE(has(fs, kLevelWarn, "allowed-users отсутствует: разрешены только root и члены группы admin"));
  EXPECT_TRUE(has(fs, kLevelWarn, "manifest.json: нет openvpnSha256, сумма openvpn не сверяется"));
  EXPECT_EQ(count(fs, kLevelFail), 0) << dump(fs);
  EXPECT_TRUE(v.Verify());
}

// One fault at a time: what to break, and the finding it must give (which Verify reports).
TEST_F(TrustTest, EachFaultGivesItsFinding) {
  // A row holds functions rather than strings because each run has its own installation, and so
  // its own paths. To add a fault, pick one that Inspect reports before any other failure it
  // causes, since Verify must return exactly that message.
  struct Case {
    const char* name;
    // The Verifier is passed for change as well, as some faults lie in the configured path and not
    // on the disk.
    std::function<void(const Installation&, Verifier&)> breakIt;
    // Called after breakIt and the inspection; it builds the expected message from the
    // installation's paths.
    std::function<std::string(const Installation&)> want;
  };
  const uid_t bob = bobUID();
  auto helper = [](const Installation& i, const char* n) { return i.Helper(n); };
  // Faults follow roughly the order of the checks: directory chain, entries, openvpn, manifest,
  // checksums. The values given to ManifestWith are raw JSON, so a string value carries its own
  // quotes and a number does not.
  std::vector<Case> cases = {
      {"helper dir 0775",
       [](const Installation& i, Verifier&) { chmod(i.HelperDir().c_str(), 0775); },
       [](const Installation& i) { return i.HelperDir() + ": есть запись для группы или остальных (0775)"; }},
      {"helper dir owned by another user",
       [bob](const Installation& i, Verifier&) { lchown(i.HelperDir().c_str(), bob, 0); },
       [](const Installation& i) { return i.HelperDir() + ": владелец не root"; }},
      {"parent is a symlink",
       [](const Installation& i, Verifier& v) {
         // The last element of the new path, helper, is a real directory and only the alias above
         // it is a link. The fault is found only if every ancestor is examined without following
         // links.
         symlink(i.Root().c_str(), (i.Root() + "/alias").c_str());
         v.Paths.HelperDir = i.Root() + "/alias/helper";
       },
       [](const Installation& i) { return i.Root() + "/alias — симлинк"; }},
      {"helper dir is a symlink",
       [](const Installation& i, Verifier& v) {
         // Here the last element itself is the link, so an lstat of the directory must see it and
         // not the valid directory behind it.
         symlink(i.HelperDir().c_str(), (i.Root() + "/hl").c_str());
         v.Paths.HelperDir = i.Root() + "/hl";
       },
       [](const Installation& i) { return i.Root() + "/hl — симлинк"; }},
      {"relative helper dir",
       [](const Installation&, Verifier& v) { v.Paths.HelperDir = "rel//./dir/"; },
       [](const Installation&) { return std::string("путь каталога помощника не абсолютный: rel/dir"); }},
      {"subdirectory entry",
       [](const Installation& i, Verifier&) { mkdir(i.Helper("sub").c_str(), 0755); },
       [helper](const Installation& i) { return helper(i, "sub") + " — не обычный файл"; }},
      {"hidden group-writable entry",
       [](const Installation& i, Verifier&) { i.Put(".hidden", "x", 0664); },
       [helper](const Installation& i) { return helper(i, ".hidden") + ": есть запись для группы или остальных (0664)"; }},
      {"entry is a symlink",
       [](const Installation& i, Verifier&) { symlink("openvpn", i.Helper("link").c_str()); },
       [helper](const Installation& i) { return helper(i, "link") + " — симлинк"; }},
      {"entry owned by another user",
       [bob](const Installation& i, Verifier&) { lchown(i.Helper("velmora-vpn-helper").c_str(), bob, 0); },
       [helper](const Installation& i) { return helper(i, "velmora-vpn-helper") + ": владелец не root"; }},
      {"openvpn 0644",
       [](const Installation& i, Verifier&) { chmod(i.Helper("openvpn").c_str(), 0644); },
       [helper](const Installation& i) {
         // 0644 has no 022 bits and passes the general entry check. Only the separate openvpn
         // check objects, because the owner cannot execute the file.
         return helper(i, "openvpn") + ": права 0644, нужны 0755 или строже с правом запуска владельцем";
       }},
      {"openvpn 0775",
       [](const Installation& i, Verifier&) { chmod(i.Helper("openvpn").c_str(), 0775); },
       [helper](const Installation& i) { return helper(i, "openvpn") + ": есть запись для группы или остальных (0775)"; }},
      {"openvpn setuid",
       [](const Installation& i, Verifier&) { chmod(i.Helper("openvpn").c_str(), 04755); },
       [helper](const Installation& i) { return helper(i, "openvpn") + ": выставлены биты setuid/setgid/sticky"; }},
      {"openvpn missing",
       [](const Installation& i, Verifier&) { unlink(i.Helper("openvpn").c_str()); },
       [helper](const Installation& i) {
         // The path appears twice: once as the prefix of the problem and once inside the text of
         // the failed lstat.
         return helper(i, "openvpn") + ": lstat " + helper(i, "openvpn") + ": no such file or directory";
       }},
      {"manifest is a symlink",
       [](const Installation& i, Verifier& v) {
         // The check looks at the link itself and never reads its (valid) target.
         rename(i.Helper("manifest.json").c_str(), (i.Root() + "/m.json").c_str());
         // The link leads to the complete, valid manifest, so nothing but the link can be the
         // reason for the failure.
         symlink((i.Root() + "/m.json").c_str(), i.Helper("manifest.json").c_str());
         v.Paths.HelperDir = i.HelperDir();
       },
       [helper](const Installation& i) { return helper(i, "manifest.json") + " — симлинк"; }},
      {"manifest missing",
       [](const Installation& i, Verifier&) { unlink(i.Helper("manifest.json").c_str()); },
       [helper](const Installation& i) {
         // The manifest check puts its own name before the path problem, which the other entry
         // messages do not have.
         return "manifest.json: " + helper(i, "manifest.json") + ": lstat " + helper(i, "manifest.json") +
                ": no such file or directory";
       }},
      {"manifest protocol 2",
       [](const Installation& i, Verifier&) { i.Put("manifest.json", i.ManifestWith({{"protocol", "2"}})); },
       [](const Installation&) { return std::string("manifest.json: протокол 2, а помощник говорит на 1"); }},
      {"manifest protocol quoted",
       [](const Installation& i, Verifier&) { i.Put("manifest.json", i.ManifestWith({{"protocol", "\"1\""}})); },
       [](const Installation&) {
         // The name stands twice because the check adds its prefix to a loading error that already
         // begins with the file name. A quoted 1 is refused by type and is not converted.
         return std::string("manifest.json: manifest.json не разобран: protocol: ожидается целое число, а не строка");
       }},
      {"manifest protocol 1.0",
       [](const Installation& i, Verifier&) { i.Put("manifest.json", i.ManifestWith({{"protocol", "1.0"}})); },
       [](const Installation&) { return std::string("manifest.json: manifest.json не разобран: protocol: число 1.0 не целое"); }},
      {"manifest with trailing text",
       [](const Installation& i, Verifier&) { i.Put("manifest.json", i.ManifestJSON() + "x"); },
       [](const Installation& i) {
         // Positions count from zero, so the added x sits at the index equal to the length of the
         // valid document.
         return Format("manifest.json: manifest.json не разобран: лишний текст после значения JSON на позиции %d",
                       i.ManifestJSON().size());
       }},
      {"manifest too big",
       [](const Installation& i, Verifier&) {
         std::string m = i.ManifestJSON();
         // Pads to 65537 bytes, one above the limit of 65536. Spaces after the value are valid
         // JSON, so the size is the only thing wrong with the file.
         i.Put("manifest.json", m + std::string(65537 - m.size(), ' '));
       },
       [](const Installation&) { return std::string("manifest.json: manifest.json больше 64 КБ"); }},
      {"openvpn sum with trailing space",
       [](const Installation& i, Verifier&) {
         // The digits are right and only a space follows them, which shows that the sum is
         // compared without trimming.
         i.Put("manifest.json", i.ManifestWith({{"openvpnSha256", "\"" + i.OpenVPNSha256() + " \""}}));
       },
       [](const Installation&) { return std::string("сумма SHA-256 файла openvpn не совпадает с manifest.json"); }},
      {"openvpn replaced",
       [](const Installation& i, Verifier&) { i.Put("openvpn", "#!/bin/sh\n", 0755); },
       [](const Installation&) { return std::string("сумма SHA-256 файла openvpn не совпадает с manifest.json"); }},
      {"running helper differs",
       [](const Installation& i, Verifier&) {
         // Has the length of a real SHA-256 in hex, so the failure comes from the comparison and
         // not from the form. The sum is checked against the running program, which is why
         // changing the manifest is enough.
         i.Put("manifest.json", i.ManifestWith({{"helperSha256", "\"" + std::string(64, 'a') + "\""}}));
       },
       [](const Installation&) {
         return std::string("SHA-256 запущенного помощника не совпадает с helperSha256 в manifest.json");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, otherwise the faults would pile up and an earlier one would win in
    // Verify.
    Installation inst(InstallOptions{.allowedUsers = ""});
    Verifier v = verifierFor(inst);
    c.breakIt(inst, v);
    auto fs = v.Inspect().Findings;
    std::string want = c.want(inst);
    // Other failures may stand beside the expected one, as a single fault can upset several
    // checks; the Verify comparison below demands that this one comes first.
    EXPECT_TRUE(has(fs, kLevelFail, want)) << want << "\n" << dump(fs);
    auto st = v.Verify();
    // Must stop the test, because error() may be read only when the result holds no value.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), want);
  }
}

TEST_F(TrustTest, OpenVPNModesThatPass) {
  // All four let the owner execute and stay within 0755. 0500 shows that the owner's write bit is
  // not required, and 0711 that group and others need no read bit.
  for (mode_t m : {0755, 0700, 0711, 0500}) {
    Installation inst;
    chmod(inst.Helper("openvpn").c_str(), m);
    auto fs = checkOpenVPN(verifierFor(inst));
    EXPECT_EQ(fs, (std::vector<Finding>{{kLevelOK, "openvpn: обычный исполняемый файл root, права не шире 0755"}}))
        << std::oct << m;
  }
}

TEST_F(TrustTest, ManifestEdgeCases) {
  Installation inst;
  Verifier v = verifierFor(inst);
  // Writes a manifest and returns the second finding, the verdict on protocol and openvpn sum.
  // When there are not exactly two findings it returns a failure with the dump, so that a short
  // list makes the comparison fail instead of being indexed out of range.
  auto second = [&](const std::string& manifest) {
    inst.Put("manifest.json", manifest);
    auto [m, fs] = checkManifest(v);
    return fs.size() == 2 ? fs[1] : Finding{kLevelFail, "wrong size " + dump(fs)};
  };
  std::string upper = inst.OpenVPNSha256();
  // Digits stay as they are and a to f become capitals, so the sum must be compared without regard
  // to case.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(second(inst.ManifestWith({{"openvpnSha256", "\"" + upper + "\""}})).Level, kLevelOK);
  // Names fold: HelperVersion and PROTOCOL count, helper_version does not; last duplicate wins.
  inst.Put("manifest.json", "{\"HelperVersion\":\"9\",\"PROTOCOL\":1,\"helper_version\":\"x\",\"openvpnSha256\":\"a\","
                            "\"openvpnSha256\":null}");
  // The later null clears the earlier "a", so the manifest counts as having no openvpn sum. That
  // gives a warning, where comparing with "a" would have given a failure.
  auto [m, fs] = checkManifest(v);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->HelperVersion, "9");
  EXPECT_EQ(m->Protocol, 1);
  EXPECT_EQ(fs[1], (Finding{kLevelWarn, "manifest.json: нет openvpnSha256, сумма openvpn не сверяется"}));
  // A whole-file null: empty values and protocol 0.
  inst.Put("manifest.json", "null");
  // A null document decodes without error into default values. The first finding therefore prints
  // empty fields, and it is protocol 0 that makes the manifest fail.
  auto [m2, fs2] = checkManifest(v);
  ASSERT_EQ(fs2.size(), 2u);
  EXPECT_EQ(fs2[0].Msg, "manifest.json: помощник , протокол 0, openvpn ");
  EXPECT_EQ(fs2[1], (Finding{kLevelFail, "manifest.json: протокол 0, а помощник говорит на 1"}));
  // Exactly 65536 bytes is read.
  std::string body = inst.ManifestJSON();
  // The largest size accepted; the table of faults above has the case one byte longer. Newlines
  // after the value are ignored by the decoder.
  inst.Put("manifest.json", body + std::string(65536 - body.size(), '\n'));
  EXPECT_EQ(checkManifest(v).second.size(), 2u);
  EXPECT_EQ(checkManifest(v).second[1].Level, kLevelOK);
}

TEST_F(TrustTest, OptionalFindings) {
  // Leaves out the copy of the helper in the directory. Its checksum still matches below, because
  // checkHelperSum reads the running program through Executable and not that copy.
  Installation inst(InstallOptions{.helperCopy = false});
  Verifier v = verifierFor(inst);
  inst.Put("manifest.json", inst.ManifestWith({{"helperVersion", "\"1.0.1\""}}));
  // Passes the loaded manifest straight to the check, so only the optional findings appear, in
  // their fixed order.
  auto fs = checkOptional(v, LoadManifest(inst.Helper("manifest.json")).value());
  EXPECT_EQ(fs, (std::vector<Finding>{
                    {kLevelWarn, "allowed-users отсутствует: разрешены только root и члены группы admin"},
                    {kLevelWarn, "в каталоге помощника нет velmora-vpn-helper"},
                    {kLevelWarn, "версия помощника 1.0.2 не совпадает с manifest.json (1.0.1)"},
                    {kLevelOK, "SHA-256 помощника совпадает с manifest.json"},
                }));
  // Without a manifest there is neither a version nor a sum to compare, which leaves the first two
  // of the four findings.
  EXPECT_EQ(checkOptional(v, std::nullopt).size(), 2u);
  // Not knowing the path of the running program is a warning, not a failure; so is a path that
  // cannot be opened, tried next. Only a sum that was read and differs fails.
  v.Executable = [] { return Result<std::string>(Fail("нет")); };
  EXPECT_EQ(checkHelperSum(v, "x"), (Finding{kLevelWarn, "путь запущенного помощника не определён: нет"}));
  v.Executable = [] { return Result<std::string>("/nonexistent/helper"); };
  EXPECT_EQ(checkHelperSum(v, "x"),
            (Finding{kLevelWarn, "запущенный помощник не читается: open /nonexistent/helper: no such file or directory"}));
}

// Adds faults from the last check to the first, and each new one must take over the message from
// those already there.
TEST_F(TrustTest, FirstFailureWinsInInspectOrder) {
  Installation inst;
  // 0644 passes the check of entries and fails only in the later openvpn check, so the fault in zz
  // is reported before it.
  chmod(inst.Helper("openvpn").c_str(), 0644);
  inst.Put("zz", "x", 0666);
  Verifier v = verifierFor(inst);
  EXPECT_EQ(v.Verify().error().Message(), inst.Helper("zz") + ": есть запись для группы или остальных (0666)");
  // The chain is checked before the entries, so the directory now hides both earlier faults.
  chmod(inst.HelperDir().c_str(), 0777);
  EXPECT_EQ(v.Verify().error().Message(), inst.HelperDir() + ": есть запись для группы или остальных (0777)");
}

TEST_F(TrustTest, OwnershipInTestMode) {
  auto alice = testing::User("velmora-alice");
  if (!alice) GTEST_SKIP() << "test users missing";
  // The installation belongs to alice and not to root, which passes only with the switch in Paths
  // and a CurUID equal to hers.
  Installation inst(InstallOptions{.owner = *alice});
  Verifier v = verifierFor(inst);
  v.CurUID = alice->uid;
  EXPECT_TRUE(v.Verify()) << dump(v.Inspect().Findings);
  // Test mode widens the rule to two owners: root stays acceptable beside the current user, and a
  // third uid is still refused.
  EXPECT_TRUE(v.OwnerUIDOK(0));
  EXPECT_FALSE(v.OwnerUIDOK(bobUID()));
  // Without the switch, the user's own files are not root's.
  Verifier strict = v;
  // Changes a copy; v keeps the switch and is used again below.
  strict.Paths.InsecureAllowNonRoot = false;
  EXPECT_EQ(strict.Verify().error().Message(), inst.HelperDir() + ": владелец не root");
  // Another user's file fails even in test mode.
  lchown(inst.Helper("manifest.json").c_str(), bobUID(), 0);
  // Chain, directory and the other files still belong to alice and pass, so the first failure is
  // the manifest given to bob.
  EXPECT_EQ(v.Verify().error().Message(), inst.Helper("manifest.json") + ": владелец не root");
}

TEST_F(TrustTest, TrustedFile) {
  Installation inst(InstallOptions{.allowedUsers = "x\n"});
  Verifier v = verifierFor(inst);
  std::string f = inst.Helper("allowed-users");
  EXPECT_TRUE(trusted(v, f));
  EXPECT_FALSE(trusted(v, inst.Helper("missing")));
  // A relative path is refused whatever it might lead to, since the chain check needs a clean
  // absolute one.
  EXPECT_FALSE(trusted(v, "relative/allowed-users"));
  symlink(f.c_str(), inst.Helper("link").c_str());
  // The target has just been accepted under its own name; it is the link that is refused.
  EXPECT_FALSE(trusted(v, inst.Helper("link")));
  chmod(inst.HelperDir().c_str(), 0775);
  // The file itself is unchanged. It is refused because members of the group could now replace it
  // in its directory.
  EXPECT_FALSE(trusted(v, f));
}

// OpenTrusted gives the descriptor it checked: what is read comes from the file that passed,
// whatever is put at the name afterwards, and every hostile kind of entry is refused with
// its problem (a FIFO without a writer at once, not by hanging the reader).
TEST_F(TrustTest, OpenTrustedHandsOutTheCheckedFile) {
  Installation inst(InstallOptions{.allowedUsers = "alice\n"});
  Verifier v = verifierFor(inst);
  const std::string f = inst.Helper("allowed-users");
  // Kept open over the rename below; the test depends on this descriptor and not on the name.
  auto fd = v.OpenTrusted(f);
  ASSERT_TRUE(fd) << fd.error().Message();
  // A new file renamed over the name after the check does not change what is read.
  inst.Put("swap", "mallory\n");
  // Rename replaces the name in one step. The old file has no name any more but lives on through
  // the open descriptor.
  ASSERT_EQ(rename(inst.Helper("swap").c_str(), f.c_str()), 0);
  // Reads with a limit of 100 bytes, well above the six of "alice\n", so a swapped file with other
  // content would show in full.
  EXPECT_EQ(ReadUpTo(fd->get(), 100, f).value(), "alice\n");

  const std::string t = inst.Helper("target");
  // Each row creates one kind of entry at t and names the problem expected for it. The cases in
  // which inst.Put writes an ordinary file first differ from an acceptable file in a single
  // property.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"link", [&] { symlink(f.c_str(), t.c_str()); }, t + " — симлинк"},
      {"fifo", [&] { mkfifo(t.c_str(), 0644); }, t + " — не обычный файл"},
      {"directory", [&] { mkdir(t.c_str(), 0755); }, t + " — не обычный файл"},
      {"bob's", [&] { inst.Put("target", "x\n"); lchown(t.c_str(), bobUID(), 0); }, t + ": владелец не root"},
      {"group-writable", [&] { inst.Put("target", "x\n"); chmod(t.c_str(), 0664); },
       t + ": есть запись для группы или остальных (0664)"},
      {"setuid", [&] { inst.Put("target", "x\n"); chmod(t.c_str(), 04644); },
       t + ": выставлены биты setuid/setgid/sticky"},
      {"missing", [] {}, t + ": lstat " + t + ": no such file or directory"},
  };
  // The FIFO row also tests that opening does not block: with no writer, a plain blocking open for
  // reading would never return.
  for (const Case& c : cases) {
    c.make();
    auto got = v.OpenTrusted(t);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.want) << c.what;
    std::error_code ec;
    // Clears the name for the next row, as symlink, mkfifo and mkdir fail on one that exists. It
    // removes the link and not its target, and takes the missing entry of the last row without
    // throwing.
    std::filesystem::remove(t, ec);
  }
  // A directory of the chain open to others refuses every file below it.
  chmod(inst.HelperDir().c_str(), 0777);
  // The file now at f is acceptable in itself, so the message must name the directory.
  auto below = v.OpenTrusted(f);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().Message(), inst.HelperDir() + ": есть запись для группы или остальных (0777)");
}

// The decision on a macOS extended ACL, entry by entry: any allowing entry that lets a group
// or a user other than root change the object or what is in it opens it to writing; an
// inherit-only entry, which the kernel does not apply to the object, opens nothing.
TEST(ACL, WritingGrantedToAnyoneButRoot) {
  using platform::ACLEntry;
  using Kind = ACLEntry::Kind;
  using Who = ACLEntry::Who;
  // Starts with an allowing entry that has no permission set; the rows add what they need.
  auto allow = [](Who who, uint32_t id) { return ACLEntry{.kind = Kind::kAllow, .who = who, .id = id}; };
  // Takes the entry by value and returns the changed copy, so calls can be nested to set several
  // permissions and the shared entries below stay untouched.
  auto with = [](ACLEntry e, bool ACLEntry::*perm) {
    e.*perm = true;
    return e;
  };
  // For the decision it matters only that the user id is not 0; 501 stands for any ordinary user.
  const ACLEntry alice = allow(Who::kUser, 501);
  const ACLEntry root = allow(Who::kUser, 0);
  // Shares the number 0 with root but names a group, so a check that looked at the id alone would
  // wrongly let it pass.
  const ACLEntry wheel = allow(Who::kGroup, 0);
  const ACLEntry staff = allow(Who::kGroup, 20);
  // An id of 0 with an unknown qualifier must not be read as root. What cannot be mapped is
  // treated as somebody else.
  const ACLEntry unmapped = allow(Who::kUnknown, 0);
  // Rows are independent lists of entries. One opening entry decides the result wherever it
  // stands, so the last rows mix harmless or inherit-only entries with one that opens.
  struct Case {
    const char* what;
    std::vector<ACLEntry> entries;
    bool open;
  } cases[] = {
      {"no extended ACL", {}, false},
      {"a user may write", {with(alice, &ACLEntry::write)}, true},
      {"a user may append or add a subdirectory", {with(alice, &ACLEntry::append)}, true},
      {"a user may delete entries inside", {with(alice, &ACLEntry::deleteChild)}, true},
      {"a user may delete the object itself", {with(alice, &ACLEntry::remove)}, true},
      {"a user may write its attributes (flags, times)", {with(alice, &ACLEntry::writeAttributes)}, true},
      {"a user may write its extended attributes", {with(alice, &ACLEntry::writeExtAttributes)}, true},
      {"a user may change the ACL or the mode", {with(alice, &ACLEntry::writeSecurity)}, true},
      {"a user may take ownership", {with(alice, &ACLEntry::changeOwner)}, true},
      {"a group may write", {with(staff, &ACLEntry::write)}, true},
      {"group 0 may write: a group is never root", {with(wheel, &ACLEntry::write)}, true},
      {"an unmapped qualifier may write", {with(unmapped, &ACLEntry::write)}, true},
      {"root may do everything",
       {with(with(with(root, &ACLEntry::write), &ACLEntry::writeSecurity), &ACLEntry::changeOwner)},
       false},
      {"a user may only read (no writing permission)", {alice}, false},
      {"writing denied to a user", {[&] {
         // Same user and permission as in the first opening row; only the kind differs, and a
         // denying entry gives nobody anything.
         ACLEntry e = with(alice, &ACLEntry::write);
         e.kind = Kind::kDeny;
         return e;
       }()},
       false},
      {"inherit-only: passed on, not applied to the object",
       {with(with(with(staff, &ACLEntry::write), &ACLEntry::remove), &ACLEntry::onlyInherit)}, false},
      {"inherit-only with every permission", {[&] {
         ACLEntry e = with(unmapped, &ACLEntry::onlyInherit);
         // Sets every writing permission for the least acceptable qualifier, so that onlyInherit
         // alone accounts for the result.
         e.write = e.append = e.deleteChild = e.remove = e.writeAttributes = e.writeExtAttributes = e.writeSecurity =
             e.changeOwner = true;
         return e;
       }()},
       false},
      {"an inherit-only entry beside one that applies",
       {with(with(alice, &ACLEntry::write), &ACLEntry::onlyInherit), with(alice, &ACLEntry::writeExtAttributes)},
       true},
      {"a harmless entry before an opening one",
       {alice, with(root, &ACLEntry::write), with(staff, &ACLEntry::deleteChild)},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ACLOpensToWriting(c.entries), c.open) << c.what;
  }
}

// A POSIX access ACL set on the file, as setfacl writes it (the kernel's xattr format).
struct PosixACLEntry {
  // With two 16-bit fields before the 32-bit one the struct takes 8 bytes without padding, which
  // lets setPosixACL copy it as it lies in memory. Keep the order and widths of the fields.
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};
// Builds the attribute value as a 4-byte version followed by 8 bytes per entry; five entries make
// 4 + 5 * 8 = 44 bytes. The entries must already be in the order the kernel demands. On failure
// errno is left for the caller's message.
bool setPosixACL(const std::string& path, const std::vector<PosixACLEntry>& entries) {
  std::string buf(4, '\0');
  const uint32_t version = 2;
  std::memcpy(buf.data(), &version, 4);
  for (const PosixACLEntry& e : entries) buf.append(reinterpret_cast<const char*>(&e), sizeof e);
  // Flags of 0 create the attribute or replace an existing one. The kernel checks the list and
  // then updates the mode bits of the file to match it.
  return ::setxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size(), 0) == 0;
}

// On Linux a POSIX ACL that grants writing to a named user or group raises the group bits
// (they show the ACL's mask), so the mode-bit test sees it: the file, the helper directory
// and allowed-users are refused with the group-write message of the mode bits.
TEST_F(TrustTest, PosixACLGrantsShowInTheGroupBits) {
  // Tags of the entry kinds. The kernel accepts a list only in ascending order of these tags, and
  // wants a mask as soon as a named user or group occurs.
  constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                     kMask = 0x10, kOther = 0x20;
  // Stands in the id field of entries that name nobody, such as the owner, the mask and others.
  constexpr uint32_t kUndefined = 0xffffffff;
  const uint32_t bob = static_cast<uint32_t>(bobUID());
  // Each row grants one permission to one named user or group; rows that give only reading must
  // leave the object acceptable.
  struct Case {
    const char* what;
    bool onDir;  // the ACL goes on the helper directory, else on allowed-users
    uint16_t perm;  // granted to the named entry (and in the mask)
    bool group;     // a named group rather than bob
    bool open;
  } cases[] = {
      {"bob may write allowed-users", false, 6, false, true},
      {"group 20 may write allowed-users", false, 6, true, true},
      {"bob may only read allowed-users", false, 4, false, false},
      {"bob may add files to the helper directory", true, 7, false, true},
      {"bob may only list the helper directory", true, 5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation inst(InstallOptions{.allowedUsers = "velmora-alice\n"});
    Verifier v = verifierFor(inst);
    const std::string file = inst.Helper("allowed-users");
    const std::string target = c.onDir ? inst.HelperDir() : file;
    // Repeats the ordinary modes in the ACL, 7 and 5 for a 0755 directory or 6 and 4 for a 0644
    // file, so that only the named entry can change the verdict.
    const uint16_t own = c.onDir ? 7 : 6, rest = c.onDir ? 5 : 4;
    std::vector<PosixACLEntry> acl = {{kUserObj, own, kUndefined}};
    // The named user goes before the owning group and the named group after it, to keep the tags
    // ascending.
    if (!c.group) acl.push_back({kUser, c.perm, bob});
    acl.push_back({kGroupObj, rest, kUndefined});
    if (c.group) acl.push_back({kGroup, c.perm, 20});
    // The mask appears as the group bits of the mode. On the file, 4 | 6 = 6 shows as 0664 and is
    // refused, while 4 | 4 = 4 stays 0644. On the directory, 5 | 7 = 7 shows as 0775.
    acl.push_back({kMask, static_cast<uint16_t>(rest | c.perm), kUndefined});
    acl.push_back({kOther, rest, kUndefined});
    ASSERT_TRUE(setPosixACL(target, acl)) << target << ": " << std::strerror(errno);
    struct stat st;
    // Reads the mode back after setting the ACL, since the expected message prints the bits the
    // kernel derived from it.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    const std::string problem = pathProblem(v, target, c.onDir);
    if (c.open) {
      EXPECT_EQ(problem, Format("%s: есть запись для группы или остальных (%04o)", target,
                                static_cast<unsigned>(st.st_mode & 0777)));
      // Asked of the file even when the ACL is on the directory, where the refusal comes from the
      // chain.
      EXPECT_FALSE(trusted(v, file));
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_TRUE(trusted(v, file));
    }
  }
}

TEST_F(TrustTest, CheckRunDir) {
  testing::ScratchDir s;
  // Default paths leave the owner rule at root only, which the last expectation relies on. The
  // directories are passed to CheckRunDir directly.
  Verifier v = Verifier::New(contract::DefaultPaths(), "1.0.2");
  std::string r = s / "sessions";
  mkdir(r.c_str(), 0755);
  // The mode given to mkdir is cut by the umask; chmod sets it exactly.
  chmod(r.c_str(), 0755);
  // Succeeds and narrows the mode instead of complaining: 0755 becomes 0700. The second call finds
  // 0700 already there and must succeed as well.
  EXPECT_TRUE(v.CheckRunDir(r));
  struct stat st;
  lstat(r.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(v.CheckRunDir(r));

  std::string target = s / "target";
  mkdir(target.c_str(), 0755);
  chmod(target.c_str(), 0755);
  std::string link = s / "link";
  symlink(target.c_str(), link.c_str());
  EXPECT_EQ(v.CheckRunDir(link).error().Message(), link + " — не каталог (или симлинк)");
  lstat(target.c_str(), &st);
  // The target keeps 0755, so the mode was not changed through the link before the refusal.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  EXPECT_EQ(v.CheckRunDir(s / "none").error().Message(), "lstat " + (s / "none") + ": no such file or directory");
  // The target is a real directory, so only its owner is left to be refused.
  lchown(target.c_str(), bobUID(), 0);
  EXPECT_EQ(v.CheckRunDir(target).error().Message(), target + ": владелец не root");
}

TEST_F(TrustTest, EnsureStateDir) {
  Installation inst(InstallOptions{.stateDir = false});
  Verifier v = verifierFor(inst);
  const std::string d = inst.StateDir();
  // With no state directory the list ends after the chain and this warning; sessions and socket
  // get no findings.
  auto before = v.InspectState();
  ASSERT_EQ(before.size(), 2u) << dump(before);
  EXPECT_EQ(before[1], (Finding{kLevelWarn, "каталог состояния " + d +
                                                " ещё не создан: его создаст демон при первом запуске"}));
  // Under this umask a plain mkdir with 0755 would yield 0700, so the expected 0755 shows that the
  // mode is set explicitly. The umask belongs to the whole process and is put back right after the
  // call.
  mode_t old = umask(077);
  EXPECT_TRUE(v.EnsureStateDir());
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Too narrow, too wide and with setgid: all three are brought to 0755 without an error. The
  // comparison covers the nine permission bits.
  for (mode_t m : {0700, 0775, 02755}) {
    chmod(d.c_str(), m);
    EXPECT_TRUE(v.EnsureStateDir());
    lstat(d.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }

  // Unlike a wrong mode, a wrong owner is not repaired but reported.
  lchown(d.c_str(), bobUID(), 0);
  EXPECT_EQ(v.EnsureStateDir().error().Message(), d + ": владелец не root");
  Verifier test = v;
  test.Paths.InsecureAllowNonRoot = true;
  // With the switch on, a directory owned by the current user is accepted, here the one just given
  // to bob.
  test.CurUID = bobUID();
  EXPECT_TRUE(test.EnsureStateDir());
  lchown(d.c_str(), 0, 0);

  // A link in place of the directory is refused, its target untouched.
  rmdir(d.c_str());
  std::string target = inst.Root() + "/elsewhere";
  // Different from the 0755 that EnsureStateDir sets, so a change made through the link would be
  // visible below.
  mkdir(target.c_str(), 0700);
  symlink(target.c_str(), d.c_str());
  // (The kernel's reason differs: "not a directory" on Linux, a link loop elsewhere.)
  EXPECT_TRUE(v.EnsureStateDir().error().Message().starts_with(d + " не открыт как каталог без симлинков: open " + d + ": "));
  lstat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(has(v.InspectState(), kLevelFail, d + " — симлинк"));
  // The name has to be free, or the lstat that proves nothing was created would find the link.
  unlink(d.c_str());

  // A group-writable parent stops everything before creation.
  chmod(inst.Root().c_str(), 0775);
  EXPECT_EQ(v.EnsureStateDir().error().Message(), inst.Root() + ": есть запись для группы или остальных (0775)");
  // Expects lstat to fail: the refused parent must not have received the new directory.
  EXPECT_NE(lstat(d.c_str(), &st), 0);
  chmod(inst.Root().c_str(), 0755);
}

TEST_F(TrustTest, InspectState) {
  Installation inst;
  Verifier v = verifierFor(inst);
  const std::string d = inst.StateDir();
  const contract::Paths p = inst.Paths();
  // Narrower than 0755 is only a warning, because the daemon widens it. The group-writable 0775
  // further down is a failure.
  chmod(d.c_str(), 0700);
  auto fs = v.InspectState();
  EXPECT_EQ(fs, (std::vector<Finding>{
                    {kLevelOK, "каталог " + inst.Root() + " и все предки: root, не симлинки, без записи для группы и остальных"},
                    {kLevelOK, "каталог состояния " + d + ": настоящий каталог, root, без записи для группы и остальных"},
                    {kLevelWarn, "права каталога состояния 0700, демон исправит на 0755"},
                    {kLevelWarn, "каталога сеансов ещё нет: его создаст демон"},
                    {kLevelWarn, "сокет помощника отсутствует: демон не запущен"},
                }));
  chmod(d.c_str(), 0775);
  fs = v.InspectState();
  // The failure is the last finding, where an acceptable directory is followed by those on
  // sessions and socket. The inspection ends at a state directory it rejects.
  EXPECT_EQ(fs.back(), (Finding{kLevelFail, d + ": есть запись для группы или остальных (0775)"}));
  chmod(d.c_str(), 0755);

  // Sessions directory.
  mkdir(p.RunDir.c_str(), 0700);
  chmod(p.RunDir.c_str(), 0700);
  EXPECT_EQ(inspectSessions(v), (std::vector<Finding>{{kLevelOK, "каталог сеансов: root, 0700"}}));
  chmod(p.RunDir.c_str(), 0777);
  // Even 0777 is just a warning here, as CheckRunDir sets the mode to 0700 when the daemon uses
  // the directory.
  EXPECT_EQ(inspectSessions(v), (std::vector<Finding>{{kLevelWarn, "права каталога сеансов 0777, демон исправит на 0700"}}));
  rmdir(p.RunDir.c_str());
  // The link leads to a real directory owned by root, so only the link itself can cause the
  // failure.
  symlink(inst.HelperDir().c_str(), p.RunDir.c_str());
  EXPECT_EQ(inspectSessions(v), failureList(p.RunDir + ": не каталог root (или симлинк)"));

  // Socket: a file, a link to a real socket, a real socket.
  testing::WriteFile(p.Sock, "");
  EXPECT_EQ(inspectSocket(v), failureList(p.Sock + " — не сокет"));
  unlink(p.Sock.c_str());
  // The socket is bound under another name first, so that the configured one can be tried as a
  // link to a real socket and then, after a rename, as the socket itself.
  std::string real = inst.Root() + "/real.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Cuts a path that does not fit sun_path, which holds 108 bytes on Linux; the later steps use
  // the full name, so the installation's root has to be short.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", real.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bind creates the socket file with a mode cut by the umask, while the expected finding states
  // 0666.
  chmod(real.c_str(), 0666);
  symlink(real.c_str(), p.Sock.c_str());
  EXPECT_EQ(inspectSocket(v), failureList(p.Sock + " — не сокет"));
  unlink(p.Sock.c_str());
  // Rename keeps type, owner and mode, so the check now sees the socket directly. Nothing listens
  // on it, and the inspection does not need that.
  rename(real.c_str(), p.Sock.c_str());
  EXPECT_EQ(inspectSocket(v), (std::vector<Finding>{{kLevelOK, "сокет " + p.Sock + ": root, права 0666"}}));
  lchown(p.Sock.c_str(), bobUID(), 0);
  EXPECT_EQ(inspectSocket(v), failureList(p.Sock + ": владелец сокета не root"));
  close(fd);

  // Leftovers of the earlier layout, socket first; none when the paths are empty.
  EXPECT_TRUE(inspectLegacy(v).empty());
  // An ordinary file is enough, since a leftover is reported for being there, whatever its type.
  testing::WriteFile(p.LegacySock, "");
  mkdir(p.LegacyRunDir.c_str(), 0700);
  EXPECT_EQ(inspectLegacy(v),
            (std::vector<Finding>{{kLevelWarn, "остаток прежней схемы " + p.LegacySock + ": демон уберёт его при запуске"},
                                  {kLevelWarn, "остаток прежней схемы " + p.LegacyRunDir + ": демон уберёт его при запуске"}}));
  Verifier noLegacy = v;
  // The leftovers are still on the disk; with both paths cleared there is no name to look for.
  noLegacy.Paths.LegacySock.clear();
  noLegacy.Paths.LegacyRunDir.clear();
  EXPECT_TRUE(inspectLegacy(noLegacy).empty());
}

TEST(Manifest, Decode) {
  // Rows cover name folding, duplicates, null and number ranges. A name folds beyond ASCII: the
  // long s, bytes c5 bf, matches the s of openvpnSha256, and the invalid byte ff in a value
  // becomes U+FFFD. 9223372036854775807 fits and one more does not. A wrongly typed value fails
  // the whole document even if a later duplicate would be right.
  struct Case {
    std::string_view json;
    bool ok;
    // Fields not named keep their defaults, and a null gives the same result, also when it follows
    // a real value.
    Manifest want;
  } cases[] = {
      {"{\"helperVersion\":\"1.0.2\",\"protocol\":1,\"openvpnVersion\":\"2.6\",\"openvpnSha256\":\"ab\",\"helperSha256\":\"cd\"}",
       true, {"1.0.2", 1, "2.6", "ab", "cd"}},
      {"null", true, {}},
      {" {} ", true, {}},
      {"{\"protocol\":null,\"helperversion\":null}", true, {}},
      {"{\"PROTOCOL\":2,\"protocol\":3}", true, {.Protocol = 3}},
      {"{\"protocol\":1,\"protocol\":null}", true, {}},
      {"{\"other\":[1,{\"a\":2}],\"openvpn\xc5\xbf" "ha256\":\"x\xff\"}", true, {.OpenVPNSha256 = "x\xef\xbf\xbd"}},
      {"{\"protocol\":9223372036854775807}", true, {.Protocol = INT64_MAX}},
      {"{\"protocol\":9223372036854775808}", false, {}},
      {"{\"protocol\":1e0}", false, {}},
      {"{\"protocol\":true}", false, {}},
      {"{\"helperVersion\":1}", false, {}},
      {"{\"helperVersion\":[\"1\"]}", false, {}},
      {"{\"openvpnSha256\":{}}", false, {}},
      {"{\"protocol\":\"x\",\"protocol\":1}", false, {}},
      {"[]", false, {}},
      {"\"x\"", false, {}},
      {"{}x", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.json);
    EXPECT_EQ(m.has_value(), c.ok) << c.json;
    // Looks at the value only where one is both present and wanted; a mismatch has already been
    // recorded by the line above.
    if (m && c.ok) {
      EXPECT_EQ(*m, c.want) << c.json;
    }
  }
}

TEST(Manifest, SHA256File) {
  VELMORA_REQUIRE_ROOT();
  testing::ScratchDir s;
  testing::WriteFile(s / "abc", "abc");
  // The well-known SHA-256 of the three bytes "abc", in lower-case hex, which ties the result to
  // the standard and not to another function of the tests.
  EXPECT_EQ(SHA256File(s / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 1 << 20 is 1048576 bytes, so the sum must also be right for content far longer than the short
  // string above.
  std::string big(1 << 20, 'x');
  testing::WriteFile(s / "big", big);
  EXPECT_EQ(SHA256File(s / "big").value(), testing::FileSha256(s / "big"));
  // A file that cannot be opened yields an error with the path, not the sum of empty content.
  EXPECT_EQ(SHA256File(s / "none").error().Message(), "open " + (s / "none") + ": no such file or directory");
}

}  // namespace
}  // namespace velmora::trust
