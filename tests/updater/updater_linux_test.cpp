// The Linux side of the updater: the self-install copy with its file modes, the path guard
// and the refusal of links and set-id entries, the choice of the executable by its execute bits,
// the Ed25519 trust check and the replacement sh script run for real in a private
// application-data folder.

#include "core/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/files.h"
#include "platform/test_env.h"
#include "updater/updater_test_support.h"

namespace fs = std::filesystem;
using testenv::ScopedEnv;
using testenv::TempDir;
using namespace updater_test;

// ---- self-install ----

TEST(SelfInstall, InstalledNameAndInstalledCheck) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"ostrel-dev", "ostrel"}, {"Client-DEV", "Client"}, {"ostrel", "ostrel"},
      {"-dev", "-dev"},         {"dev", "dev"},           {"ostrel-devx", "ostrel-devx"}};
  for (const auto& [in, want] : names) EXPECT_EQ(updater::installedExeName(in), want) << in;

  EXPECT_TRUE(updater::isInstalledAt("/home/u/.local/share/ostrel/ostrel", "/home/u/.local/share",
                                     "ostrel"));
  EXPECT_TRUE(updater::isInstalledAt("/HOME/U//.local/./share/OSTREL/ostrel",
                                     "/home/u/.local/share/", "ostrel"));
  EXPECT_FALSE(
      updater::isInstalledAt("/home/u/Downloads/ostrel", "/home/u/.local/share", "ostrel"));
  EXPECT_FALSE(updater::isInstalledAt("/home/u/.local/share/ostrel/sub/ostrel",
                                      "/home/u/.local/share", "ostrel"));
  EXPECT_FALSE(updater::isInstalledAt("/x/ostrel", "", "ostrel"));
}

TEST(SelfInstall, CopiesWithProgressSignatureAndDevRule) {
  TempDir home;
  ScopedEnv appdata("APPDATA", home / "appdata");
  std::string exe = home / "Downloads/ostrel-dev";
  // Two hundred thousand bytes read in 65536-byte blocks is three full blocks and one of 3392
  // bytes. With the report at 0 before the first block and the one at 100 at the end, the test
  // expects at least six progress reports.
  std::string body(200000, 'x');  // four blocks
  writeFile(exe, body, 0755);
  writeFile(exe + ".sig", "signature");
  std::vector<std::pair<std::string, double>> seen;
  // The callback records each report as a stage name and a percentage, in the order they arrive.
  auto got = updater::selfInstallFrom(
      exe, [&](const std::string& s, double p) { seen.emplace_back(s, p); }, {"ostrel"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, home / "appdata/ostrel/ostrel");
  EXPECT_EQ(readFile(*got), body);
  EXPECT_EQ(readFile(*got + ".sig"), "signature");
  // The installed copy must have mode 0755: everything for the owner, read and execute for group
  // and others.
  EXPECT_TRUE(fs::status(*got).permissions() ==
              (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
               fs::perms::others_read | fs::perms::others_exec));
  // The copy is written under a ".new" name first, and that file must be gone once the install
  // succeeds.
  EXPECT_FALSE(fs::exists(*got + ".new"));
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen.front(), std::make_pair(std::string("copy"), 0.0));
  EXPECT_EQ(seen.back(), std::make_pair(std::string("copy"), 100.0));
  // The first report after the first block: 65536 / 200000 × 100 = 32.768 percent.
  EXPECT_NEAR(seen[1].second, 65536.0 / 200000 * 100, 1e-9);
}

TEST(SelfInstall, Failures) {
  TempDir home;
  std::string exe = home / "ostrel";
  writeFile(exe, "x", 0755);
  {
    // With APPDATA, XDG_DATA_HOME and HOME all unset there is no data root, and the error names
    // APPDATA.
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv h("HOME", std::nullopt);
    auto got = updater::selfInstallFrom(exe, nullptr, {"ostrel"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "APPDATA not set");
  }
  {
    // A plain file where the data root should be makes creating the install folder fail.
    writeFile(home / "file", "not a folder");
    ScopedEnv appdata("APPDATA", home / "file");
    auto got = updater::selfInstallFrom(exe, nullptr, {"ostrel"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("mkdir install dir: ")) << got.error().Text();
  }
  {
    // The destination is a folder: the rename fails and no ".new" stays behind.
    ScopedEnv appdata("APPDATA", home / "appdata");
    fs::create_directories(home / "appdata/ostrel/ostrel/x");
    auto got = updater::selfInstallFrom(exe, nullptr, {"ostrel"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("copy exe: ")) << got.error().Text();
    EXPECT_FALSE(fs::exists(home / "appdata/ostrel/ostrel.new"));
  }
}

// ---- unpacking ----

TEST(Unzip, RefusesEntriesThatEscapeOrAreUnsafe) {
  // Each entry is the test support's Entry: a name, its content and an optional stat mode.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;  // empty: accepted
  };
  // The modes follow stat's encoding. 0120777 is a symbolic link, 0104755 sets set-user-id and
  // 0102755 sets set-group-id on a regular file. In the plain case, ostrel must come out with the
  // owner execute bit.
  const std::vector<Case> cases = {
      {"plain", {{"ostrel", "exe"}, {"sub/", ""}, {"sub/readme", "r", 0100644}}, ""},
      {"climbs out", {{"ok", "1"}, {"../evil", "x"}}, "illegal file path: "},
      {"climbs out deeper", {{"a/b/../../../evil", "x"}}, "illegal file path: "},
      {"absolute", {{"/tmp/evil", "x"}}, "illegal file path: "},
      {"the folder itself", {{"./", ""}}, "illegal file path: "},
      {"symbolic link",
       {{"link", "/etc/passwd", 0120777}},
       "symbolic link entry not allowed: link"},
      {"set-user-id", {{"suid", "x", 0104755}}, "set-user-id or set-group-id entry not allowed"},
      {"set-group-id", {{"sgid", "x", 0102755}}, "set-user-id or set-group-id entry not allowed"},
  };
  // Each case unpacks into a fresh temporary folder, so files left by one case cannot hide another
  // case's result.
  for (const auto& c : cases) {
    TempDir tmp;
    writeFile(tmp / "u.zip", makeZip(c.entries));
    fs::create_directories(tmp / "payload");
    auto st = updater::unzip(tmp / "u.zip", tmp / "payload", nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().Text();
      EXPECT_EQ(readFile(tmp / "payload/ostrel"), "exe");
      EXPECT_EQ(fs::status(tmp / "payload/ostrel").permissions() & fs::perms::owner_exec,
                fs::perms::owner_exec);
      EXPECT_EQ(readFile(tmp / "payload/sub/readme"), "r");
    } else {
      ASSERT_FALSE(st) << c.what;
      // The match is on a substring, because the refused entry's name follows the fixed part of
      // the message.
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos)
          << c.what << ": " << st.error().Text();
    }
    // Nothing ever lands beside the payload.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      EXPECT_TRUE(e.path().filename() == "u.zip" || e.path().filename() == "payload")
          << c.what << ": " << e.path();
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
}

// ---- choosing the executable ----

TEST(FindExe, RulesInOrder) {
  // The files map sorts its names, so entries are created in byte order of their names.
  struct Case {
    const char* what;
    std::map<std::string, mode_t> files;  // name → mode; a trailing "/" makes a folder
    std::string running;
    std::string wantDir;  // relative to the payload; "-" for an error
    std::string wantName;
  };
  // The cases chain the rules. The running name wins even without execute bits (ostrel 0644 beats
  // aaa 0755). "-dev" is dropped from the running name. Otherwise the first executable by name
  // wins ("b-tool" before "c", with README not executable). A sole folder is looked into. A
  // top-level executable beats one in a folder ("z" over "A/x"). A folder carrying the program's
  // name is entered.
  const std::vector<Case> cases = {
      {"running name", {{"aaa", 0755}, {"ostrel", 0644}}, "ostrel", "", "ostrel"},
      {"without -dev", {{"aaa", 0755}, {"ostrel", 0755}}, "ostrel-dev", "", "ostrel"},
      {"first executable",
       {{"README", 0644}, {"b-tool", 0755}, {"c", 0755}},
       "ostrel",
       "",
       "b-tool"},
      {"inside one folder", {{"Tool/", 0755}, {"Tool/Client", 0755}}, "ostrel", "Tool", "Client"},
      {"top before folders", {{"A/", 0755}, {"A/x", 0755}, {"z", 0755}}, "ostrel", "", "z"},
      {"no executable", {{"README", 0644}, {"lib/", 0755}, {"lib/data", 0600}}, "ostrel", "-", ""},
      {"folder named like it",
       {{"ostrel/", 0755}, {"ostrel/ostrel", 0755}},
       "ostrel",
       "ostrel",
       "ostrel"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // Folders are created with the default mode; the mode listed beside a name ending in "/" is
    // not applied.
    for (const auto& [name, mode] : c.files) {
      if (name.ends_with("/"))
        fs::create_directories(tmp / name);
      else
        writeFile(tmp / name, "x", mode);
    }
    auto got = updater::findExe(tmp.path(), c.running);
    if (c.wantDir == "-") {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Text(), "no executable found in update payload");
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    // An empty wantDir means the payload folder itself.
    EXPECT_EQ(got->dir, c.wantDir.empty() ? tmp.path() : tmp / c.wantDir) << c.what;
    EXPECT_EQ(got->name, c.wantName) << c.what;
  }
  // A folder that cannot be listed gives a different error from a payload without an executable.
  auto missing = updater::chooseExeName("/nonexistent-folder", "ostrel");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text(), "no executable found in update payload");
}

// ---- the trust check and the launch ----

class LaunchTest : public ::testing::Test {
 public:
  TempDir tmp;
  // Every location the updater reads from these variables points into tmp, so the test's files
  // stay inside it.
  ScopedEnv appdata{"APPDATA", tmp / "appdata"};
  ScopedEnv home{"HOME", tmp / "home"};
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};
  ScopedEnv xdgData{"XDG_DATA_HOME", tmp / "data"};
  KeyPair publisher, other;
  // The running copy sits where the self-install puts it under APPDATA.
  std::string running = tmp / "appdata/ostrel/ostrel";
  std::string payload = tmp / "awg-update-x/payload";
  // The scripts handed to the start hook, in order; the hook itself runs nothing.
  std::vector<std::string> started;

  // The running copy and its publisher signature are written here. RefusalsWriteAndStartNothing
  // calls SetUp again before each case to restore what the previous case changed.
  void SetUp() override {
    writeFile(running, "old program", 0755);
    writeFile(running + ".sig", publisher.sign("old program"));
  }
  // A payload with the executable under name, signed by key (unsigned when null), carrying the
  // version v in its version slot.
  void payloadWith(const std::string& name, const KeyPair* key, mode_t mode = 0755,
                   const std::string& v = "1.2.0") {
    const std::string body = programWithVersion(v);
    writeFile(payload + "/" + name, body, mode);
    // The signature covers exactly body, so any later rewrite of the file breaks it.
    if (key) writeFile(payload + "/" + name + ".sig", key->sign(body));
  }
  common::Status launch() {
    // "1.2.0" is the version the executable must carry, as the refusal messages for a mismatched
    // version show.
    updater::PreparedUpdate u{"1.1.0.75", "1.2.0", "http://x/u.zip", payload, "ostrel"};
    updater::LaunchEnv env;
    env.runningExe = running;
    env.key = publisher.pub;
    // This stands in for starting a process: it records the script's path and reports success.
    env.start = [this](const std::string& script) {
      started.push_back(script);
      return common::Ok();
    };
    return updater::LaunchReplacement(u, env);
  }
};

TEST_F(LaunchTest, TrustedPayloadGetsItsScript) {
  payloadWith("ostrel", &publisher);
  auto st = launch();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(started.size(), 1u);
  // The script is written into the staging folder that holds the payload.
  EXPECT_EQ(started[0], tmp / "awg-update-x/apply-update.sh");
  EXPECT_TRUE(fs::exists(started[0]));
}

// An archive made by another zip tool on a system without mode bits (Python's zipfile with
// create_system=0, as from Windows), with unsigned extras beside the signed program: the update
// is applied for real by its script, and the installed program is executable and alone.
TEST_F(LaunchTest, ModelessArchiveWithExtrasInstallsOnlyTheRunnableProgram) {
  // The test is skipped when python3 or its zipfile module is missing.
  if (std::system("python3 -c 'import zipfile' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 is not installed";
  const std::string marker = tmp / "started";
  // The body is a shell script whose comment line carries the version slot. It therefore passes
  // the version check and also runs, writing the marker file when started.
  const std::string body =
      "#!/bin/sh\necho ran > '" + marker + "'\n# " + programWithVersion("1.2.0");
  writeFile(tmp / "in/ostrel", body, 0644);
  writeFile(tmp / "in/ostrel.sig", publisher.sign(body));
  // helper.sh is executable but unsigned, and it must not reach the install folder.
  writeFile(tmp / "in/helper.sh", "#!/bin/sh\necho unsigned\n", 0755);
  writeFile(tmp / "in/logs/old.log", "x");
  const std::string zipPath = tmp / "u.zip";
  // create_system 0 with external_attr 0 leaves the entries with no Unix mode bits. 0x10 is the
  // MS-DOS directory attribute, set only on folder entries.
  const std::string py =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "for name in ['ostrel', 'ostrel.sig', 'helper.sh', 'logs/', 'logs/old.log']:\n"
      "    i = zipfile.ZipInfo(name)\n"
      "    i.create_system = 0\n"
      "    i.external_attr = 0x10 if name.endswith('/') else 0\n"
      "    z.writestr(i, b'' if name.endswith('/') else open(sys.argv[2] + '/' + name, "
      "'rb').read())\n"
      "z.close()\n";
  writeFile(tmp / "mk.py", py);
  ASSERT_EQ(
      std::system(
          ("python3 '" + (tmp / "mk.py") + "' '" + zipPath + "' '" + (tmp / "in") + "'").c_str()),
      0);
  fs::create_directories(payload);
  // The unpacking must accept entries that carry no mode at all.
  ASSERT_TRUE(updater::unzip(zipPath, payload, nullptr));
  auto st = launch();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(started.size(), 1u);
  // The script that the hook only recorded is now run for real.
  ASSERT_EQ(std::system(("/bin/sh '" + started[0] + "'").c_str()), 0);

  const std::string dest = tmp / "appdata/ostrel";
  EXPECT_EQ(readFile(dest + "/ostrel"), body);
  // The program is executable even though the archive gave it no mode bits.
  EXPECT_EQ(fs::status(dest + "/ostrel").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The started program may run after the script has returned, so the marker is polled: up to 50 ×
  // 100 ms, five seconds.
  for (int i = 0; i < 50 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readFile(marker), "ran\n") << "the installed program did not start";
  EXPECT_FALSE(fs::exists(dest + "/helper.sh"));
  EXPECT_FALSE(fs::exists(dest + "/logs"));
  // The signature is installed with the program; the next update checks the running program's
  // signer through this file.
  EXPECT_TRUE(fs::exists(dest + "/ostrel.sig"));
}

TEST_F(LaunchTest, RefusalsWriteAndStartNothing) {
  struct Case {
    const char* what;
    std::function<void(LaunchTest&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unsigned", [](LaunchTest& t) { t.payloadWith("ostrel", nullptr); },
       "update is not trusted: no signature for "},
      {"other key", [](LaunchTest& t) { t.payloadWith("ostrel", &t.other); },
       "is not signed by the publisher key"},
      {"signature of other bytes",
       [](LaunchTest& t) {
         t.payloadWith("ostrel", &t.publisher);
         // The file is overwritten after signing, so the signature no longer matches its bytes.
         writeFile(t.payload + "/ostrel", "new program, changed after signing", 0755);
       },
       "is not signed by the publisher key"},
      {"truncated signature",
       [](LaunchTest& t) {
         t.payloadWith("ostrel", nullptr);
         // "short" cannot be a whole signature, so the file is refused before any check.
         writeFile(t.payload + "/ostrel.sig", "short");
       },
       "bad signature file"},
      {"running copy signed by another key",
       [](LaunchTest& t) {
         t.payloadWith("ostrel", &t.publisher);
         // The payload is genuinely signed by the publisher, yet it is refused because the running
         // copy's signature comes from the other key.
         writeFile(t.running + ".sig", t.other.sign("old program"));
       },
       "the running program has another signer"},
      {"running copy unsigned",
       [](LaunchTest& t) {
         t.payloadWith("ostrel", &t.publisher);
         fs::remove(t.running + ".sig");
       },
       "the running program has another signer"},
      {"odd file name", [](LaunchTest& t) { t.payloadWith("ost$rel;x", &t.publisher); },
       "update is not trusted: file name \"ost$rel;x\""},
      {"no executable", [](LaunchTest& t) { t.payloadWith("ostrel.txt", &t.publisher, 0644); },
       "no executable found in update payload"},
      {"older build offered as newer",
       [](LaunchTest& t) { t.payloadWith("ostrel", &t.publisher, 0755, "1.1.0.70"); },
       "update is not trusted: the executable is version \"1.1.0.70\", not \"1.2.0\""},
      {"newer than offered",
       [](LaunchTest& t) { t.payloadWith("ostrel", &t.publisher, 0755, "1.3"); },
       "the executable is version \"1.3\", not \"1.2.0\""},
      {"no version slot",
       [](LaunchTest& t) {
         // The signature is correct here, so the only reason for refusal is the missing version
         // slot.
         writeFile(t.payload + "/ostrel", "new program", 0755);
         writeFile(t.payload + "/ostrel.sig", t.publisher.sign("new program"));
       },
       "carries no version"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's staging folder; SetUp then rewrites the running copy and its
    // signature, which some cases change.
    fs::remove_all(tmp / "awg-update-x");
    SetUp();
    c.setup(*this);
    auto st = launch();
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << st.error().Text();
    EXPECT_TRUE(started.empty()) << c.what;
    // A refusal leaves no staging folder behind.
    EXPECT_FALSE(fs::exists(tmp / "awg-update-x")) << c.what;
    // The running program is left untouched by every refusal.
    EXPECT_EQ(readFile(running), "old program") << c.what;
  }
  // A default-constructed PreparedUpdate is refused with its own message, before any environment
  // is given.
  updater::PreparedUpdate empty;
  EXPECT_EQ(updater::LaunchReplacement(empty).error().Text(), "prepared update is empty");
}

// The script for real: it waits for the running copy, replaces the program, removes a former
// executable of another name, keeps the user's files, renews the launcher, starts the new
// program and removes the staging folder and itself.
TEST_F(LaunchTest, ScriptPutsTheUpdateInPlace) {
  const std::string dest = tmp / "appdata/ostrel";
  // An executable of another name in the install folder must be removed by the script.
  writeFile(dest + "/ostrel-old", "former build", 0755);
  // User files in the install folder must survive the update.
  writeFile(dest + "/userdata.json", "{\"user\":1}", 0600);
  const std::string marker = tmp / "started";
  // The "new program" records its start and its arguments.
  writeFile(payload + "/ostrel", "#!/bin/sh\necho \"$0 $*\" > '" + marker + "'\n", 0755);
  const std::string staging = tmp / "awg-update-x";

  // A copy of the installed program runs: the script must wait for it.
  std::string sleeper = dest + "/ostrel";
  // Copying /bin/sleep under the installed program's name gives a running process whose executable
  // is the installed path.
  fs::copy_file("/bin/sleep", sleeper, fs::copy_options::overwrite_existing);
  pid_t child = fork();
  if (child == 0) {
    // The child sleeps 1.5 seconds; exit code 127 is reached only if the exec fails.
    execl(sleeper.c_str(), sleeper.c_str(), "1.5", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The child is given time to exec before the script starts looking for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const std::string script = staging + "/apply-update.sh";
  ASSERT_TRUE(updater::writeUpdateScript(script, payload, "ostrel", "ostrel", staging));
  auto began = std::chrono::steady_clock::now();
  // The script must return only after the child exits. With 200 ms already spent, about 1.3
  // seconds remain, and at least 1000 ms is required.
  ASSERT_EQ(std::system(("/bin/sh '" + script + "'").c_str()), 0);
  auto waited = std::chrono::steady_clock::now() - began;
  int status = 0;
  // Reaps the sleeping child.
  waitpid(child, &status, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(1000)) << "the script did not wait";

  for (int i = 0; i < 50 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // "$0 $*" with no arguments yields the path, a space and a newline, so the program was started
  // from the install folder with no arguments.
  EXPECT_EQ(readFile(marker), dest + "/ostrel \n");
  // The installed program is now the shell script, not the copied sleep binary.
  EXPECT_NE(readFile(dest + "/ostrel").find("echo"), std::string::npos);
  EXPECT_FALSE(fs::exists(dest + "/ostrel-old"));
  EXPECT_EQ(readFile(dest + "/userdata.json"), "{\"user\":1}");
  // The script removes itself.
  EXPECT_FALSE(fs::exists(script));
  // The desktop launcher under HOME must point, quoted, at the installed program.
  std::string launcher = readFile(tmp / "home/Desktop/ostrel.desktop");
  EXPECT_NE(launcher.find("Exec=\"" + dest + "/ostrel\""), std::string::npos) << launcher;
  // A menu entry is also written under XDG_DATA_HOME's applications folder.
  EXPECT_TRUE(fs::exists(tmp / "data/applications/ostrel.desktop"));
  // The staging folder may be removed after the script returns, so it is polled for up to six
  // seconds.
  for (int i = 0; i < 60 && fs::exists(staging); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(staging));
}

TEST(Script, ShellQuote) {
  EXPECT_EQ(updater::shellQuote("a b"), "'a b'");
  // A single quote closes the quoting, is escaped, and reopens it: it's becomes 'it'\''s'.
  EXPECT_EQ(updater::shellQuote("it's"), "'it'\\''s'");
  TempDir tmp;
  // A path with every awkward character survives the round trip through the shell.
  std::string odd = "x'y\"z $HOME `id` \\ ;";
  // printf %s writes its argument with no newline, so the file must equal the string byte for
  // byte.
  std::string cmd = "printf %s " + updater::shellQuote(odd) + " > '" + (tmp / "out") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readFile(tmp / "out"), odd);
}

// ---- the signature check, streamed ----

TEST(Signature, StreamedCheckAgreesWithTheLibrary) {
  KeyPair publisher, other;
  TempDir tmp;
  const std::string exe = tmp / "ostrel";
  const std::string body(200000, 'p');
  struct Case {
    const char* what;
    std::function<void(std::string& data, std::string& sig)> change;
  };
  // An Ed25519 signature is R in bytes 0 to 31 followed by S in bytes 32 to 63. The cases flip one
  // bit in each half.
  const std::vector<Case> cases = {
      {"genuine", [](std::string&, std::string&) {}},
      {"file changed", [](std::string& d, std::string&) { d[123456] ^= 1; }},
      {"file longer", [](std::string& d, std::string&) { d += 'x'; }},
      {"R changed", [](std::string&, std::string& s) { s[3] ^= 1; }},
      {"S changed", [](std::string&, std::string& s) { s[40] ^= 1; }},
      {"S not reduced",
       [](std::string&, std::string& s) {
         // S + L: the same point, refused as non-canonical by the library.
         static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                             0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                             0,    0,    0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0x10};
         // Adds the table to S as two 32-byte little-endian numbers, byte by byte with carry; the
         // last carry is dropped.
         unsigned carry = 0;
         for (int i = 0; i < 32; ++i) {
           unsigned v = static_cast<unsigned char>(s[32 + i]) + L[i] + carry;
           s[32 + i] = static_cast<char>(v & 0xff);
           carry = v >> 8;
         }
       }},
      {"other signer", [&](std::string& d, std::string& s) { s = other.sign(d); }},
  };
  for (const auto& c : cases) {
    std::string data = body, sig = publisher.sign(body);
    c.change(data, sig);
    writeFile(exe, data, 0755);
    writeFile(exe + ".sig", sig);
    // The reference verdict comes from libsodium, whose crypto_sign_verify_detached returns 0 for
    // a valid signature.
    const bool library =
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                    reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), publisher.pub.data()) == 0;
    auto st = updater::VerifyFileSignature(exe, publisher.pub);
    EXPECT_EQ(static_cast<bool>(st), library) << c.what;
    // Of all the cases, only the untouched one may pass.
    EXPECT_EQ(static_cast<bool>(st), std::string(c.what) == "genuine") << c.what;
  }
}

// A large executable is checked in a bounded amount of memory. The signing (which needs the
// whole file in memory) and the check each run in a child of their own, so that the check's
// peak resident size is its own and not this process's.
TEST(Signature, LargeFileIsCheckedInBoundedMemory) {
  KeyPair publisher;
  TempDir tmp;
  const std::string exe = tmp / "ostrel";
  // 96 MiB, 100663296 bytes.
  constexpr size_t kSize = 96u << 20;
  writeFile(exe, "");
  ASSERT_EQ(truncate(exe.c_str(), kSize), 0);  // sparse: reads as zeros, takes no disk
  // Runs work in a forked child and fills ru from wait4 with that child's usage. It returns true
  // only when the child exits normally with status 0.
  auto inChild = [](const std::function<bool()>& work, struct rusage& ru) {
    pid_t child = fork();
    if (child == 0) _exit(work() ? 0 : 1);
    int status = 0;
    if (wait4(child, &status, 0, &ru) != child || !WIFEXITED(status)) return false;
    return WEXITSTATUS(status) == 0;
  };
  struct rusage ru {};
  ASSERT_TRUE(inChild(
      [&] {
        // Signing holds the whole 96 MiB string in memory.
        writeFile(exe + ".sig", publisher.sign(std::string(kSize, '\0')));
        return true;
      },
      ru));
  // ru_maxrss is in KiB on Linux, and kSize >> 10 is 98304 KiB. A peak above that shows the figure
  // belongs to the signing child.
  ASSERT_GT(ru.ru_maxrss, static_cast<long>(kSize >> 10)) << "the signing child's peak is its own";
  // VmHWM is this process's peak resident size in kB.
  auto peakKB = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0L;
  };
  // A forked child starts out sharing this process's pages, so its peak is measured against this
  // process's peak taken just before.
  const long before = peakKB();
  ASSERT_TRUE(inChild(
      [&] { return static_cast<bool>(updater::VerifyFileSignature(exe, publisher.pub)); }, ru))
      << "the genuine signature was refused";
  // 32L << 10 is 32768 KiB, a third of the file's size.
  EXPECT_LT(ru.ru_maxrss - before, 32L << 10)
      << "peak " << ru.ru_maxrss << " KiB against " << before << " KiB at the start";
}

// ---- the version an executable carries ----

TEST(ExecutableVersion, ReadFromTheSlotWherever) {
  const std::string slot = programWithVersion("1.1.0.77");
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;  // "-": no version
  };
  // Padding of 65536 - 10 or 65536 - 40 bytes puts the marker, or the version after it, across the
  // 65536-byte boundary. In the last case, "2.0" runs to the very end of the file.
  const std::vector<Case> cases = {
      {"small", slot, "1.1.0.77"},
      {"marker across a block end", std::string(65536 - 10, 'a') + slot, "1.1.0.77"},
      {"slot across a block end", std::string(65536 - 40, 'a') + slot, "1.1.0.77"},
      {"slot at the very end",
       std::string(70000, 'a') + std::string(OSTREL_VERSION_SLOT_MARKER) + "2.0", "2.0"},
      {"no slot", std::string(200000, 'a'), "-"},
  };
  TempDir tmp;
  // The same path is overwritten in each case.
  for (const auto& c : cases) {
    writeFile(tmp / "exe", c.bytes, 0755);
    auto got = updater::ExecutableVersion(tmp / "exe");
    if (c.want == "-") {
      ASSERT_FALSE(got) << c.what;
      EXPECT_NE(got.error().Text().find("carries no version"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

// ---- no silent downgrade ----

TEST(SelfInstall, NewerInstalledCopyIsFound) {
  TempDir tmp;
  ScopedEnv appdata("APPDATA", tmp / "appdata");
  const std::string running = tmp / "Downloads/ostrel-dev";
  // The running copy sits outside the install folder and carries 1.1.0.75.
  writeFile(running, programWithVersion("1.1.0.75"), 0755);
  struct Case {
    const char* what;
    std::optional<std::string> installed;  // the installed copy's bytes, none when absent
    bool newer;
  };
  const std::vector<Case> cases = {
      {"nothing installed", std::nullopt, false},
      {"newer installed", programWithVersion("1.1.0.77"), true},
      {"same installed", programWithVersion("1.1.0.75"), false},
      {"older installed", programWithVersion("1.1.0.70"), false},
      {"development build installed", programWithVersion("1.2-dev"), false},
      {"no version in it", std::string("something"), false},
  };
  for (const auto& c : cases) {
    // Each case starts with no installed copy at all.
    fs::remove_all(tmp / "appdata");
    if (c.installed) writeFile(tmp / "appdata/ostrel/ostrel", *c.installed, 0755);
    // The result gives the installed copy's path and its version.
    auto got = updater::newerInstalledCopyFor(running, "1.1.0.75", "ostrel");
    EXPECT_EQ(got.has_value(), c.newer) << c.what;
    if (got) {
      EXPECT_EQ(got->path, tmp / "appdata/ostrel/ostrel");
      EXPECT_EQ(got->version, "1.1.0.77");
    }
  }
}

// ---- a data folder reached through a link ----

TEST(SelfInstall, InstalledCheckFollowsLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "real/ostrel");
  // tmp/link resolves to tmp/real, which holds the program folder.
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  fs::create_directories(tmp / "home/.local/share");
  fs::create_directory_symlink(tmp / "home", tmp / "homelink");
  fs::create_directories(tmp / "home/.local/share/ostrel");
  // The running executable's path as the system gives it: resolved.
  EXPECT_TRUE(updater::isInstalledAt(tmp / "real/ostrel/ostrel", tmp / "link", "ostrel"));
  // A data root reached through homelink resolves to the real home, so the copy counts as
  // installed.
  EXPECT_TRUE(updater::isInstalledAt(tmp / "home/.local/share/ostrel/ostrel",
                                     tmp / "homelink/.local/share", "ostrel"));
  // A root that resolves elsewhere does not match, even though the program folder exists.
  EXPECT_FALSE(updater::isInstalledAt(tmp / "real/ostrel/ostrel", tmp / "home", "ostrel"));
}
