// The device identifier with the Linux registry store: a damaged file, a store that cannot be
// written, and one that cannot be read.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "app/app_fixture.h"
#include "core/system/system.h"
#include "platform/registry.h"

namespace {

using apptest::AppTest;

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

const std::regex kUUIDv4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A damaged store used to refuse the new identifier, so every call sent another one. Now the
// first call keeps the damaged file aside and stores its identifier: three calls and a restart
// give one identifier, and the damaged bytes are still there.
TEST_F(AppTest, DamagedRegistryStoreGivesOneIdentifierAcrossCallsAndARestart) {
  ServeConfig();
  platform::Registry reg;
  const std::string damaged = "{\"HKCU\\\\SOFTWARE\\\\ostrel\": {\"HWID\": \"old-i";
  std::filesystem::create_directories(std::filesystem::path(reg.FilePath()).parent_path());
  std::ofstream(reg.FilePath()) << damaged;
  std::string first = core::system::GenerateHWID("ostrel");
  EXPECT_TRUE(std::regex_match(first, kUUIDv4)) << first;
  EXPECT_EQ(core::system::GenerateHWID("ostrel"), first);
  EXPECT_EQ(core::system::GenerateHWID("ostrel"), first);
  auto app = NewApp();
  EXPECT_EQ(app->GenerateHWID(), first);
  std::string keptBytes;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(reg.FilePath()).parent_path())) {
    if (!e.path().filename().string().starts_with("registry.json.damaged-")) continue;
    std::ifstream in(e.path());
    keptBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(keptBytes, damaged);
}

TEST_F(AppTest, EmptyIdentifierIsReplacedAndAnUnwritableStoreGivesOnePerRun) {
  platform::Registry reg;
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel", "HWID", ""));
  std::string id = core::system::GenerateHWID("ostrel");
  EXPECT_TRUE(std::regex_match(id, kUUIDv4));
  EXPECT_EQ(*reg.GetString("HKCU\\SOFTWARE\\ostrel", "HWID"), id);

  // A store that cannot be written (its folder is a file): the run keeps one identifier and
  // says once why it cannot be kept.
  std::ofstream(dir / "blocked") << "x";
  testenv::ScopedEnv cfg("XDG_CONFIG_HOME", dir / "blocked");
  testlog::Capture log;
  std::string a = core::system::GenerateHWID("ostrel-blocked");
  std::string b = core::system::GenerateHWID("ostrel-blocked");
  EXPECT_TRUE(std::regex_match(a, kUUIDv4));
  EXPECT_EQ(a, b);
  EXPECT_EQ(countOf(log.Text(), "the device id cannot be kept"), 1u) << log.Text();
}

// One start of the client as an ordinary user (the tests run as root, where no permission
// bit stops a read): a forked child drops to `uid`, asks for the identifier twice and hands
// back both and its log.
struct UserRun {
  std::string first, second, log;
};

UserRun runAsUser(uid_t uid, const std::string& product) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(3);
    std::string out;
    {
      testlog::Capture log;
      out = core::system::GenerateHWID(product) + "\n";
      out += core::system::GenerateHWID(product) + "\n";
      out += log.Text();
    }
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  UserRun r;
  size_t a = got.find('\n'), b = got.find('\n', a == std::string::npos ? 0 : a + 1);
  if (b == std::string::npos) return r;
  r.first = got.substr(0, a);
  r.second = got.substr(a + 1, b - a - 1);
  r.log = got.substr(b + 1);
  return r;
}

std::vector<std::string> keptAside(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with("registry.json.unreadable-"))
      out.push_back(e.path().string());
  return out;
}

// A store the user cannot read used to give a new identifier on every call and every start,
// without a word, so each start registered another device. Two starts of two calls each:
//  - the user's own store with its permission bits gone is given back and keeps its id;
//  - a store left by a root run is kept aside and a fresh one keeps one id across starts;
//  - a store folder the user cannot enter gives one id per start, and says so.
TEST(DeviceIdentifier, UnreadableStoreGivesOneIdentifierPerRunAndIsRepairedWhenPossible) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  const uid_t user = 65534;
  enum class Store { OwnModeZero, RootOwnedFile, RootOwnedFolder };
  struct Case {
    const char* name;
    Store store;
    bool keepsOldId, sameAcrossStarts;
    const char* logSays;
  } cases[] = {
      {"own store, mode 000", Store::OwnModeZero, true, true, "gave its owner access again"},
      {"root's store in the user's folder", Store::RootOwnedFile, false, true, "kept it as"},
      {"root's store folder", Store::RootOwnedFolder, false, false, "the device id cannot be kept"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string product = "ostrel-unreadable-" + std::to_string(n++);
    testenv::TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    std::string cfg = tmp / "config";
    std::string folder = cfg + "/ostrel-registry";
    std::string file = folder + "/registry.json";
    std::filesystem::create_directories(folder);
    const std::string old = "{\"HKCU\\\\SOFTWARE\\\\" + product + "\": {\"HWID\": \"old-id\"}}";
    std::ofstream(file) << old;
    ASSERT_EQ(::chown(cfg.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    switch (c.store) {
      case Store::OwnModeZero:
        ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
        ASSERT_EQ(::chown(file.c_str(), user, user), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0), 0);
        break;
      case Store::RootOwnedFile:
        ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        std::ofstream(file + ".lock") << "";  // root's lock file too
        ASSERT_EQ(::chmod((file + ".lock").c_str(), 0600), 0);
        break;
      case Store::RootOwnedFolder:
        break;
    }
    testenv::ScopedEnv env("XDG_CONFIG_HOME", cfg);
    UserRun one = runAsUser(user, product);
    UserRun two = runAsUser(user, product);
    EXPECT_EQ(one.first, one.second);
    EXPECT_EQ(two.first, two.second);
    EXPECT_EQ(one.first == two.first, c.sameAcrossStarts) << one.first << " " << two.first;
    if (c.keepsOldId) {
      EXPECT_EQ(one.first, "old-id");
    } else {
      EXPECT_TRUE(std::regex_match(one.first, kUUIDv4)) << one.first;
    }
    EXPECT_NE(one.log.find(c.logSays), std::string::npos) << one.log;
    // Said in the start that met it; a repaired store is quiet at the next start.
    EXPECT_EQ(countOf(two.log, c.logSays), c.sameAcrossStarts ? 0u : 1u) << two.log;
    if (c.store == Store::RootOwnedFile) {
      // The old store is kept byte for byte beside the fresh one.
      auto kept = keptAside(folder);
      ASSERT_EQ(kept.size(), 1u);
      std::ifstream in(kept[0]);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
    }
    if (c.store == Store::OwnModeZero) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

}  // namespace
