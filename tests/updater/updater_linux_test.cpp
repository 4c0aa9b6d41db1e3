// The Linux side of the updater: the self-install copy with its file modes, the path guard
// and the refusal of links and set-id entries, the choice of the executable by its execute bits,
// the Ed25519 trust check and the replacement sh script run for real in a private
// application-data folder.

#include "core/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
  std::string body(200000, 'x');  // four blocks
  writeFile(exe, body, 0755);
  writeFile(exe + ".sig", "signature");
  std::vector<std::pair<std::string, double>> seen;
  auto got = updater::selfInstallFrom(
      exe, [&](const std::string& s, double p) { seen.emplace_back(s, p); }, {"ostrel"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, home / "appdata/ostrel/ostrel");
  EXPECT_EQ(readFile(*got), body);
  EXPECT_EQ(readFile(*got + ".sig"), "signature");
  EXPECT_TRUE(fs::status(*got).permissions() ==
              (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
               fs::perms::others_read | fs::perms::others_exec));
  EXPECT_FALSE(fs::exists(*got + ".new"));
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen.front(), std::make_pair(std::string("copy"), 0.0));
  EXPECT_EQ(seen.back(), std::make_pair(std::string("copy"), 100.0));
  EXPECT_NEAR(seen[1].second, 65536.0 / 200000 * 100, 1e-9);
}

TEST(SelfInstall, Failures) {
  TempDir home;
  std::string exe = home / "ostrel";
  writeFile(exe, "x", 0755);
  {
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv h("HOME", std::nullopt);
    auto got = updater::selfInstallFrom(exe, nullptr, {"ostrel"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "APPDATA not set");
  }
  {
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
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;  // empty: accepted
  };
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
  struct Case {
    const char* what;
    std::map<std::string, mode_t> files;  // name → mode; a trailing "/" makes a folder
    std::string running;
    std::string wantDir;  // relative to the payload; "-" for an error
    std::string wantName;
  };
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
    EXPECT_EQ(got->dir, c.wantDir.empty() ? tmp.path() : tmp / c.wantDir) << c.what;
    EXPECT_EQ(got->name, c.wantName) << c.what;
  }
  auto missing = updater::chooseExeName("/nonexistent-folder", "ostrel");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text(), "no executable found in update payload");
}

// ---- the trust check and the launch ----

class LaunchTest : public ::testing::Test {
 public:
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", tmp / "appdata"};
  ScopedEnv home{"HOME", tmp / "home"};
  ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};
  ScopedEnv xdgData{"XDG_DATA_HOME", tmp / "data"};
  KeyPair publisher, other;
  std::string running = tmp / "appdata/ostrel/ostrel";
  std::string payload = tmp / "awg-update-x/payload";
  std::vector<std::string> started;

  void SetUp() override {
    writeFile(running, "old program", 0755);
    writeFile(running + ".sig", publisher.sign("old program"));
  }
  // A payload with the executable under name, signed by key (unsigned when null).
  void payloadWith(const std::string& name, const KeyPair* key, mode_t mode = 0755) {
    writeFile(payload + "/" + name, "new program", mode);
    if (key) writeFile(payload + "/" + name + ".sig", key->sign("new program"));
  }
  common::Status launch() {
    updater::PreparedUpdate u{"1.1.0.75", "1.2.0", "http://x/u.zip", payload, "ostrel"};
    updater::LaunchEnv env;
    env.runningExe = running;
    env.key = publisher.pub;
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
  EXPECT_EQ(started[0], tmp / "awg-update-x/apply-update.sh");
  EXPECT_TRUE(fs::exists(started[0]));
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
         writeFile(t.payload + "/ostrel", "new program, changed after signing", 0755);
       },
       "is not signed by the publisher key"},
      {"truncated signature",
       [](LaunchTest& t) {
         t.payloadWith("ostrel", nullptr);
         writeFile(t.payload + "/ostrel.sig", "short");
       },
       "bad signature file"},
      {"running copy signed by another key",
       [](LaunchTest& t) {
         t.payloadWith("ostrel", &t.publisher);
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
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp / "awg-update-x");
    SetUp();
    c.setup(*this);
    auto st = launch();
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << st.error().Text();
    EXPECT_TRUE(started.empty()) << c.what;
    EXPECT_FALSE(fs::exists(tmp / "awg-update-x/apply-update.sh")) << c.what;
    EXPECT_EQ(readFile(running), "old program") << c.what;
  }
  updater::PreparedUpdate empty;
  EXPECT_EQ(updater::LaunchReplacement(empty).error().Text(), "prepared update is empty");
}

// The script for real: it waits for the running copy, replaces the program, removes a former
// executable of another name, keeps the user's files, renews the launcher, starts the new
// program and removes the staging folder and itself.
TEST_F(LaunchTest, ScriptPutsTheUpdateInPlace) {
  const std::string dest = tmp / "appdata/ostrel";
  writeFile(dest + "/ostrel-old", "former build", 0755);
  writeFile(dest + "/userdata.json", "{\"user\":1}", 0600);
  const std::string marker = tmp / "started";
  // The "new program" records its start and its arguments.
  writeFile(payload + "/ostrel", "#!/bin/sh\necho \"$0 $*\" > '" + marker + "'\n", 0755);
  const std::string staging = tmp / "awg-update-x";

  // A copy of the installed program runs: the script must wait for it.
  std::string sleeper = dest + "/ostrel";
  fs::copy_file("/bin/sleep", sleeper, fs::copy_options::overwrite_existing);
  pid_t child = fork();
  if (child == 0) {
    execl(sleeper.c_str(), sleeper.c_str(), "1.5", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const std::string script = staging + "/apply-update.sh";
  ASSERT_TRUE(updater::writeUpdateScript(script, payload, "ostrel", "ostrel", staging));
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(("/bin/sh '" + script + "'").c_str()), 0);
  auto waited = std::chrono::steady_clock::now() - began;
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(1000)) << "the script did not wait";

  for (int i = 0; i < 50 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readFile(marker), dest + "/ostrel \n");
  EXPECT_NE(readFile(dest + "/ostrel").find("echo"), std::string::npos);
  EXPECT_FALSE(fs::exists(dest + "/ostrel-old"));
  EXPECT_EQ(readFile(dest + "/userdata.json"), "{\"user\":1}");
  EXPECT_FALSE(fs::exists(script));
  std::string launcher = readFile(tmp / "home/Desktop/ostrel.desktop");
  EXPECT_NE(launcher.find("Exec=\"" + dest + "/ostrel\""), std::string::npos) << launcher;
  EXPECT_TRUE(fs::exists(tmp / "data/applications/ostrel.desktop"));
  for (int i = 0; i < 60 && fs::exists(staging); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(staging));
}

TEST(Script, ShellQuote) {
  EXPECT_EQ(updater::shellQuote("a b"), "'a b'");
  EXPECT_EQ(updater::shellQuote("it's"), "'it'\\''s'");
  TempDir tmp;
  // A path with every awkward character survives the round trip through the shell.
  std::string odd = "x'y\"z $HOME `id` \\ ;";
  std::string cmd = "printf %s " + updater::shellQuote(odd) + " > '" + (tmp / "out") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readFile(tmp / "out"), odd);
}
