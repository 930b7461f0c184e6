// self-check against scratch installations, run as an unprivileged test user (path flags are
// refused as root): root-owned installations, and test-mode installations owned by the user.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "internal/macho/macho_testing.h"
#include "tests/fixture/install.h"
#include "tests/harness.h"

namespace velmora::testing {
namespace {

// Runs the helper's self-check command on scratch installations, some left correct and some
// damaged in a known way, and compares its report, closing "итог" line and exit code. The usual
// path goes through check(), which adds the installation's own flags and runs as alice; tests that
// need other flags or root call RunHelper themselves. Damage must be in place before the run whose
// report is compared. A [FAIL] line goes with exit code 1, while [warn] lines leave it at 0.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Root is needed to hand files to other users and to start the helper as one of them. alice runs
// the helper; bob is the foreign owner in the ownership tests.
class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_ROOT();
    alice_ = User("velmora-alice");
    bob_ = User("velmora-bob");
    // A skip in SetUp keeps the test body from running, so the tests and check() may dereference
    // alice_ and bob_ without looking.
    if (!alice_ || !bob_) GTEST_SKIP() << "test users missing: run scripts/test-users";
  }
  // May be called again on the same installation after changing its files, to see how the report
  // changes. The extra arguments come after the installation's flags.
  RunResult check(const Installation& inst, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"self-check"};
    for (auto& f : inst.Flags()) args.push_back(f);
    for (auto& f : extra) args.push_back(f);
    return RunHelper(args, {.as = *alice_});
  }
  std::optional<Creds> alice_, bob_;
};

TEST_F(SelfCheck, CorrectRootOwnedInstallation) {
  // Three lines but two entries: the "# users" line is a comment and is not counted, hence
  // "записей 2" below.
  Installation inst(InstallOptions{.allowedUsers = "# users\nvelmora-alice\nvelmora-bob\n"});
  RunResult r = check(inst);
  const std::string h = inst.HelperDir();
  const std::string s = inst.StateDir();
  EXPECT_EQ(r.err, "");
  // The whole report is compared, so an added, missing or reordered line fails here. The two
  // warnings are normal for an installation where no daemon has run yet, and they do not spoil the
  // closing line.
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{
                "[ok] каталог " + h + " и все предки: root, не симлинки, без записи для группы и остальных",
                "[ok] записей в каталоге помощника: 4, все root и без записи для группы и остальных",
                "[ok] openvpn: обычный исполняемый файл root, права не шире 0755",
                "[ok] manifest.json: помощник 1.0.2, протокол 1, openvpn " + inst.OpenVPNVersion(),
                "[ok] SHA-256 openvpn совпадает с manifest.json",
                "[ok] SHA-256 помощника совпадает с manifest.json",
                "[ok] каталог " + inst.Root() + " и все предки: root, не симлинки, без записи для группы и остальных",
                "[ok] каталог состояния " + s + ": настоящий каталог, root, без записи для группы и остальных",
                "[warn] каталога сеансов ещё нет: его создаст демон",
                "[warn] сокет помощника отсутствует: демон не запущен",
                "[ok] allowed-users: записей 2",
                "итог: всё в порядке",
            }));
  EXPECT_EQ(r.code, 0);
}

// openvpn's code signature, read from its Mach-O load commands: reported right after the
// installation's findings, a missing or unreadable one only as a warning. (An ELF openvpn,
// as in the other tests, gives no line at all.)
TEST_F(SelfCheck, OpenVPNCodeSignature) {
  using namespace velmora::macho::testing;
  std::string broken = Program(true);
  // Cuts the file short while its load commands still announce a signature, which then lies past
  // the end of the file.
  broken.resize(4100);
  struct Case {
    const char* what;
    std::string openvpn;
    std::string line;
  } cases[] = {
      {"signed", Program(true), "[ok] openvpn: подпись кода есть (LC_CODE_SIGNATURE)"},
      {"unsigned", Program(false),
       "[warn] openvpn: нет подписи кода (LC_CODE_SIGNATURE): macOS на Apple silicon его не запустит"},
      {"universal, every part signed", Universal({Program(true), Program(true)}),
       "[ok] openvpn: подпись кода есть (LC_CODE_SIGNATURE)"},
      {"universal, one part unsigned", Universal({Program(true), Program(false), Program(true)}),
       "[warn] openvpn: нет подписи кода (LC_CODE_SIGNATURE) в 1 из 3 архитектур универсального файла"},
      {"signature cut off", broken,
       "[warn] openvpn: подпись кода не проверена: Mach-O: подпись кода выходит за конец файла"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir src;
    WriteFile(src / "openvpn", c.openvpn, 0755);
    Installation inst(InstallOptions{.openvpn = src / "openvpn", .openvpnVersion = "2.6.14",
                                     .allowedUsers = "velmora-alice\n"});
    RunResult r = check(inst);
    std::vector<std::string> out = lines(r.out);
    // Guards the fixed indexes below. Six lines about the helper directory and its files come
    // first, at 0 to 5, so the signature line must be at 6.
    ASSERT_GE(out.size(), 7u) << r.out;
    EXPECT_EQ(out[5], "[ok] SHA-256 помощника совпадает с manifest.json") << r.out;
    EXPECT_EQ(out[6], c.line) << r.out;
    EXPECT_EQ(out.back(), "итог: всё в порядке") << r.out;
    EXPECT_EQ(r.code, 0);
  }
}

TEST_F(SelfCheck, AnotherUsersFileFailsAsRootOwned) {
  Installation inst;
  lchown(inst.Helper("openvpn").c_str(), bob_->uid, bob_->gid);
  RunResult r = check(inst);
  const std::string msg = inst.Helper("openvpn") + ": владелец не root";
  // Found by the entry check and by the openvpn check.
  EXPECT_NE(r.out.find("[FAIL] " + msg + "\n[FAIL] " + msg + "\n"), std::string::npos) << r.out;
  // Findings are counted, not files: one wrong owner on one file is seen by two checks and gives
  // 2.
  EXPECT_TRUE(r.out.ends_with("итог: ошибок 2\n")) << r.out;
  EXPECT_EQ(r.code, 1);
}

TEST_F(SelfCheck, TestModeOwnerIsTheCurrentUser) {
  // Setting an owner also makes inst.Flags() carry the test-mode switch, so check() accepts
  // alice's files where it would otherwise want root's.
  Installation inst(InstallOptions{.allowedUsers = "velmora-alice\n", .owner = *alice_});
  RunResult r = check(inst);
  EXPECT_TRUE(r.out.ends_with("[ok] allowed-users: записей 1\nитог: всё в порядке\n")) << r.out;
  EXPECT_EQ(r.out.find("[FAIL]"), std::string::npos);
  EXPECT_EQ(r.code, 0);

  // Another user's file fails even in test mode.
  lchown(inst.Helper("manifest.json").c_str(), bob_->uid, bob_->gid);
  r = check(inst);
  EXPECT_NE(r.out.find("[FAIL] " + inst.Helper("manifest.json") + ": владелец не root\n"), std::string::npos) << r.out;
  // The same cause reported a second time, now by the manifest check under its own prefix.
  // Together with the entry check's line above it makes the 2 errors in the closing line.
  EXPECT_NE(r.out.find("[FAIL] manifest.json: " + inst.Helper("manifest.json") + ": владелец не root\n"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("итог: ошибок 2\n")) << r.out;
  EXPECT_EQ(r.code, 1);
}

TEST_F(SelfCheck, UsersOwnFilesAreNotRootsWithoutTestMode) {
  Installation inst(InstallOptions{.owner = *alice_});
  // The arguments are built by hand because check() would pass the test-mode switch along. Without
  // it, files of the very user who runs the helper still fail.
  std::vector<std::string> args{"self-check", "--helper-dir=" + inst.HelperDir(), "--state-dir=" + inst.StateDir()};
  RunResult r = RunHelper(args, {.as = *alice_});
  EXPECT_NE(r.out.find("[FAIL] " + inst.HelperDir() + ": владелец не root\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[FAIL] " + inst.StateDir() + ": владелец не root\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 1);
}

TEST_F(SelfCheck, ThreeFailuresCounted) {
  Installation inst;
  // 0644 takes away the owner's right to execute but gives nobody else write access, so only the
  // openvpn check objects and the entry check stays silent. That keeps this fault at one finding.
  chmod(inst.Helper("openvpn").c_str(), 0644);
  // The value is put in as raw JSON, so this is the number 2. The checksums in the manifest stay
  // right and add no findings.
  inst.Put("manifest.json", inst.ManifestWith({{"protocol", "2"}}));
  chmod(inst.StateDir().c_str(), 0775);
  RunResult r = check(inst);
  EXPECT_NE(r.out.find("[FAIL] " + inst.Helper("openvpn") +
                       ": права 0644, нужны 0755 или строже с правом запуска владельцем\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[FAIL] manifest.json: протокол 2, а помощник говорит на 1\n"), std::string::npos);
  EXPECT_NE(r.out.find("[FAIL] " + inst.StateDir() + ": есть запись для группы или остальных (0775)\n"),
            std::string::npos);
  // One finding for each of the three faults, which also shows that the check goes on after a
  // failure.
  EXPECT_TRUE(r.out.ends_with("итог: ошибок 3\n")) << r.out;
  EXPECT_EQ(r.code, 1);
}

TEST_F(SelfCheck, AllowedUsersEntries) {
  // Four lines give three entries. A name unknown to the system still counts and only adds a
  // warning; the exact ending checked below shows that no other line brings a warning after the
  // count.
  Installation inst(InstallOptions{.allowedUsers = "velmora-alice\nno-such-user-x\n4000\nbad name\n"});
  RunResult r = check(inst);
  EXPECT_TRUE(r.out.ends_with("[ok] allowed-users: записей 3\n"
                              "[warn] allowed-users: пользователь \"no-such-user-x\" не найден в системе\n"
                              "итог: всё в порядке\n"))
      << r.out;
  EXPECT_EQ(r.code, 0);
}

TEST_F(SelfCheck, MissingAllowedUsersIsOnlyAWarning) {
  Installation inst;
  RunResult r = check(inst);
  EXPECT_NE(r.out.find("[warn] allowed-users отсутствует: разрешены только root и члены группы admin\n"),
            std::string::npos);
  // A missing file must not be reported as a list with zero entries.
  EXPECT_EQ(r.out.find("allowed-users: записей"), std::string::npos);
  EXPECT_EQ(r.code, 0) << r.out;
}

TEST_F(SelfCheck, SymlinksAreRefusedNotFollowed) {
  // The helper directory itself and the state directory given as links to good ones.
  Installation inst;
  // The links sit beside the directories they point to, and the targets are in order, so a failure
  // can only come from the link itself.
  std::string hl = inst.Root() + "/helper-link", sl = inst.Root() + "/state-link";
  symlink(inst.HelperDir().c_str(), hl.c_str());
  symlink(inst.StateDir().c_str(), sl.c_str());
  // The legacy paths point at names that do not exist in the scratch root, so nothing at the
  // host's own locations can affect the report.
  RunResult r = RunHelper({"self-check", "--helper-dir=" + hl, "--state-dir=" + sl,
                     "--legacy-sock=" + inst.Root() + "/x", "--legacy-run-dir=" + inst.Root() + "/y"},
                    {.as = *alice_});
  EXPECT_NE(r.out.find("[FAIL] " + hl + " — симлинк\n"), std::string::npos) << r.out;
  // A second finding for the same link: listing the directory fails too, as it is not opened
  // through a link.
  EXPECT_NE(r.out.find("[FAIL] каталог помощника не читается: open " + hl), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[FAIL] " + sl + " — симлинк\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 1);
  // A link to the socket path of a good installation.
  std::string sock = inst.StateDir() + "/helper.sock";
  // An absent socket is only a warning, so the link leads to something that exists; the failure
  // then cannot be put down to a missing target.
  symlink("/dev/null", sock.c_str());
  r = check(inst);
  EXPECT_NE(r.out.find("[FAIL] " + sock + " — не сокет\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 1);
}

TEST_F(SelfCheck, PathFlagsRefusedAsRoot) {
  Installation inst;
  // No user is given, so the helper keeps the root identity of the test process.
  RunResult r = RunHelper({"self-check", "--helper-dir=" + inst.HelperDir()});
  EXPECT_EQ(r.err, "флаг --helper-dir допустим только для тестов и отвергается при работе от root\n");
  // The refusal comes before any report line. Exit code 1 is also that of a failed check, so the
  // empty output is what tells the two apart.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 1);
}

}  // namespace
}  // namespace velmora::testing
