// The Linux stand-ins of the Windows folders: XDG locations, $HOME, a private temporary folder
// in a shared /tmp.
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "platform/test_env.h"

namespace {

using Getter = common::Result<std::string> (*)();

// One row per folder getter; the getter is expected to take the Windows variable first, then the
// XDG variable, then $HOME followed by homeRel. For example, AppData with HOME=/home/u and neither
// variable set gives "/home/u/.local/share".
struct FolderCase {
  const char* name;
  Getter get;
  const char* winVar;
  const char* xdgVar;  // nullptr: only $HOME stands in
  const char* homeRel;
};

TEST(Paths, WindowsVariableWinsThenXdgThenHome) {
  const FolderCase cases[] = {
      {"AppData", &platform::AppData, "APPDATA", "XDG_DATA_HOME", "/.local/share"},
      {"LocalAppData", &platform::LocalAppData, "LOCALAPPDATA", "XDG_STATE_HOME", "/.local/state"},
      {"UserProfile", &platform::UserProfile, "USERPROFILE", nullptr, ""},
  };
  // Each step below narrows the environment inside one iteration, so the order of the scopes
  // decides which source the getter sees.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::ScopedEnv home("HOME", "/home/u");
    {
      testenv::ScopedEnv win(c.winVar, "/w/var");
      EXPECT_EQ(*c.get(), "/w/var");
    }
    // The Windows variable stays set but empty for the rest of the row, so the expectations that
    // follow show that an empty value is passed over like an unset one.
    testenv::ScopedEnv winEmpty(c.winVar, "");
    if (c.xdgVar) {
      testenv::ScopedEnv xdg(c.xdgVar, "/xdg/dir");
      EXPECT_EQ(*c.get(), "/xdg/dir");
    }
    // The XDG variable is removed only for rows that have one. It is held in an optional so that
    // the scope lasts until the end of the iteration.
    std::optional<testenv::ScopedEnv> noXdg;
    if (c.xdgVar) noXdg.emplace(c.xdgVar, std::nullopt);
    EXPECT_EQ(*c.get(), std::string("/home/u") + c.homeRel);
    // With HOME gone too, no source is left and the getter must return a failure rather than a
    // relative path.
    testenv::ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_FALSE(c.get());
  }
}

TEST(Paths, TempDirPrefersTempThenTmpdir) {
  // TMP is cleared for the whole test so that only TEMP, TMPDIR and the /tmp default decide the
  // result.
  testenv::ScopedEnv t1("TEMP", std::nullopt), t2("TMP", std::nullopt);
  {
    testenv::ScopedEnv d("TMPDIR", std::nullopt);
    EXPECT_EQ(platform::TempDir(), "/tmp");
  }
  testenv::ScopedEnv d("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(platform::TempDir(), "/var/tmp/x");
  // TMPDIR is still set here, so this checks that TEMP outranks it.
  testenv::ScopedEnv t("TEMP", "/t");
  EXPECT_EQ(platform::TempDir(), "/t");
}

TEST(Paths, DesktopFollowsUserDirsFile) {
  testenv::TempDir dir;
  testenv::ScopedEnv home("HOME", dir.path());
  // Clearing XDG_CONFIG_HOME makes the lookup use $HOME/.config. Before the file exists, the
  // Desktop folder is $HOME/Desktop.
  testenv::ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(*platform::DesktopDir(), dir / "Desktop");
  std::filesystem::create_directories(dir / ".config");
  {
    std::ofstream out(dir / ".config/user-dirs.dirs");
    // Only the XDG_DESKTOP_DIR line may count. The comment and the download entry are skipped,
    // $HOME is expanded, and the name keeps its non-ASCII text and inner space.
    out << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Рабочий "
           "стол\"\n";
  }
  EXPECT_EQ(*platform::DesktopDir(), dir / "Рабочий стол");
}

}  // namespace

namespace {

// A default FolderInfo means lstat failed. The mode field keeps the setuid, setgid and sticky bits
// along with the permissions, so 0700 must match exactly.
struct FolderInfo {
  bool exists = false;
  bool dir = false;
  unsigned uid = 0;
  unsigned mode = 0;
};

FolderInfo infoOf(const std::string& p) {
  struct stat st {};
  // lstat reports a symbolic link as itself, so a link left at the returned path would fail the
  // directory check.
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode), st.st_uid, static_cast<unsigned>(st.st_mode & 07777)};
}

// The folder for the tunnel configuration file: the user's own, wherever someone else got
// first. Each case prepares the places, then checks where the folder went and that it is a
// private folder of ours.
TEST(Paths, PrivateTempDirIsOursWhereverOthersGotFirst) {
  const std::string uid = std::to_string(::geteuid());
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;
    // Prepares runtime and temp folders; returns whether a runtime folder is offered.
    std::function<bool(const std::string& rt, const std::string& tmp)> prepare;
    // The expected folder, or its beginning followed by six random characters.
    std::function<std::string(const std::string& rt, const std::string& tmp)> want;
    // When random is set, want gives a prefix and the result must add exactly six characters. For
    // example, with "/b/tmp/quorvex-1000-" (20 chars) the result must be 26 chars long.
    bool random;
  } cases[] = {
      {"private runtime folder", false,
       [](const std::string& rt, const std::string&) {
         ::chmod(rt.c_str(), 0700);
         return true;
       },
       [](const std::string& rt, const std::string&) { return rt + "/quorvex"; }, false},
      {"no runtime folder", false, [](const std::string&, const std::string&) { return false; },
       [&](const std::string&, const std::string& tmp) { return tmp + "/quorvex-" + uid; }, false},
      {"runtime folder others may enter", false,
       [](const std::string& rt, const std::string&) {
         ::chmod(rt.c_str(), 0755);
         return true;
       },
       [&](const std::string&, const std::string& tmp) { return tmp + "/quorvex-" + uid; }, false},
      {"our earlier 0755 folder is tightened", false,
       [&](const std::string&, const std::string& tmp) {
         ::mkdir((tmp + "/quorvex-" + uid).c_str(), 0755);
         return false;
       },
       [&](const std::string&, const std::string& tmp) { return tmp + "/quorvex-" + uid; }, false},
      {"a link in its place", false,
       [&](const std::string&, const std::string& tmp) {
         ::mkdir((tmp + "/mine").c_str(), 0700);
         (void)!::symlink((tmp + "/mine").c_str(), (tmp + "/quorvex-" + uid).c_str());
         return false;
       },
       [&](const std::string&, const std::string& tmp) { return tmp + "/quorvex-" + uid + "-"; },
       true},
      {"runtime folder of another user", true,
       [](const std::string& rt, const std::string&) {
         ::chmod(rt.c_str(), 0700);
         // Returns false if chown fails, and then the runtime folder is not offered, which still
         // expects the temp path.
         return ::chown(rt.c_str(), 65534, 65534) == 0;
       },
       [&](const std::string&, const std::string& tmp) { return tmp + "/quorvex-" + uid; }, false},
      {"another user's folder in the runtime folder", true,
       [](const std::string& rt, const std::string&) {
         ::chmod(rt.c_str(), 0700);
         ::mkdir((rt + "/quorvex").c_str(), 0777);
         return ::chown((rt + "/quorvex").c_str(), 65534, 65534) == 0;
       },
       [](const std::string& rt, const std::string&) { return rt + "/quorvex-"; }, true},
      {"another user's folder in the temporary folder", true,
       [&](const std::string&, const std::string& tmp) {
         // A foreign-owned folder at the plain temp name pushes the result to a suffixed name.
         std::string taken = tmp + "/quorvex-" + uid;
         ::mkdir(taken.c_str(), 0700);
         (void)!::chown(taken.c_str(), 65534, 65534);
         return false;
       },
       [&](const std::string&, const std::string& tmp) { return tmp + "/quorvex-" + uid + "-"; },
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.needsRoot && !root) continue;  // another user's folder needs root to make
    testenv::TempDir base;
    std::string rt = base / "run", tmp = base / "tmp";
    ::mkdir(rt.c_str(), 0700);
    ::mkdir(tmp.c_str(), 01777);
    ::chmod(tmp.c_str(), 01777);
    bool offered = tc.prepare(rt, tmp);
    testenv::ScopedEnv runtime("XDG_RUNTIME_DIR", offered ? std::optional(rt) : std::nullopt);
    // TMPDIR points to the scratch folder, and TEMP and TMP are removed so they cannot take
    // precedence over it.
    testenv::ScopedEnv t1("TEMP", std::nullopt), t2("TMP", std::nullopt), t3("TMPDIR", tmp);
    auto got = platform::PrivateTempDir("quorvex");
    ASSERT_TRUE(got) << got.error().Text();
    std::string want = tc.want(rt, tmp);
    if (tc.random) {
      EXPECT_TRUE(got->starts_with(want) && got->size() == want.size() + 6) << *got;
    } else {
      EXPECT_EQ(*got, want);
    }
    // Whichever path was chosen, it must be a real directory owned by the effective user with mode
    // 0700.
    auto info = infoOf(*got);
    EXPECT_TRUE(info.dir) << *got;
    EXPECT_EQ(info.uid, ::geteuid());
    EXPECT_EQ(info.mode, 0700u);
  }
}

}  // namespace
