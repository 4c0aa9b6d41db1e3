// The Windows side of the updater against real programs: the Authenticode decision on copies of
// a test program signed by two publishers under a test root (re-signed, tampered with,
// unsigned), the launch of a signed update through cmd, the batch scripts run for real by cmd,
// and the Windows forms of the naming and path rules.

#include <windows.h>
// The certificate store functions need the base types above.
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <sodium.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/files.h"
#include "core/updater/updater.h"
#include "platform/codesign.h"
#include "platform/fileops.h"
#include "platform/process.h"
#include "platform/scripts.h"
#include "platform/test_env.h"

namespace fs = std::filesystem;
using testenv::ScopedEnv;
using testenv::TempDir;

namespace {

const std::string kFixtures = OSTREL_SIGNED_FIXTURES;

std::string fixture(const std::string& name) {
  return kFixtures + "/" + name;
}

fs::path native(const std::string& p) {
  return fs::path(std::u8string(p.begin(), p.end()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(native(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(native(path).parent_path());
  std::ofstream(native(path), std::ios::binary) << data;
}

void copyFile(const std::string& from, const std::string& to) {
  fs::create_directories(native(to).parent_path());
  fs::copy_file(native(from), native(to), fs::copy_options::overwrite_existing);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string cmdExe() {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  std::wstring w(sys, n);
  return std::string(w.begin(), w.end()) + "\\cmd.exe";  // the system folder is ASCII
}

// Trusts a root certificate (DER file) for this user, as a publisher's root is trusted on a
// real system.
bool trustRoot(const std::string& derFile) {
  std::string der = readFile(derFile);
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store || der.empty()) return false;
  BOOL ok = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  return ok != FALSE;
}

void trustTestRoot() {
  static bool done = trustRoot(fixture("root.der"));
  ASSERT_TRUE(done) << "cannot add the test root to the user's root store";
}

// True when this system's tasklist lists running programs (Wine's lists nothing).
bool tasklistWorks() {
  TempDir tmp;
  const std::string out = tmp / "list.txt";
  auto rc = platform::RunAndWait({cmdExe(), "/c", "tasklist > \"" + out + "\""});
  return rc && readFile(out).find("cmd.exe") != std::string::npos;
}

// True when a working PowerShell answers (Wine has a stub that runs nothing).
bool havePowerShell() {
  auto rc = platform::RunAndWait({"powershell.exe", "-NoProfile", "-Command", "exit 3"});
  return rc && *rc == 3;
}

// Wine's cmd expands "%" again inside an expanded value and splits at "&" inside quotes.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

// ---- the Authenticode decision ----

TEST(CodeSigning, SameValidSignerOnly) {
  trustTestRoot();
  struct Case {
    const char* candidate;
    const char* reference;
    const char* error;  // nullptr: trusted
  };
  const std::vector<Case> cases = {
      {"signed.exe", "signed-again.exe", nullptr},
      {"signed.exe", "signed.exe", nullptr},
      {"other.exe", "signed.exe", "is signed by another publisher"},
      {"tampered.exe", "signed.exe", "tampered.exe: "},
      {"unsigned.exe", "signed.exe", "unsigned.exe: "},
      {"signed.exe", "unsigned.exe", "the running program has no valid signature"},
      {"signed.exe", "tampered.exe", "the running program has no valid signature"},
  };
  for (const auto& c : cases) {
    auto st = platform::VerifySameSigner(fixture(c.candidate), fixture(c.reference));
    if (!c.error) {
      EXPECT_TRUE(st) << c.candidate << " by " << c.reference << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.candidate << " by " << c.reference;
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos)
        << c.candidate << ": " << st.error().Text();
  }
}

// The build's own signing: Authenticode first, then the detached signature over the final
// bytes, so that both checks pass on what the build produced.
TEST(CodeSigning, BuildSignedProgramPassesBothChecks) {
  const std::string program = OSTREL_BUILDSIGNED_FIXTURE;
  ASSERT_TRUE(trustRoot(OSTREL_BUILD_CERTIFICATE)) << "cannot trust the build's certificate";
  TempDir tmp;
  copyFile(program, tmp / "copy.exe");
  auto st = platform::VerifySameSigner(tmp / "copy.exe", program);
  EXPECT_TRUE(st) << st.error().Text();
  auto sig = updater::VerifyFileSignature(program, updater::PublisherKey());
  EXPECT_TRUE(sig) << sig.error().Text();
  trustTestRoot();
  auto other = platform::VerifySameSigner(fixture("signed.exe"), program);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find("is signed by another publisher"), std::string::npos)
      << other.error().Text();
}

// ---- the launch of an update ----

class LaunchWindows : public ::testing::Test {
 public:
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", tmp / "appdata"};
  ScopedEnv profile{"USERPROFILE", tmp / "profile"};
  std::string dest = tmp / "appdata/ostrel";
  std::string running = dest + "/ostrel.exe";
  std::string staging = tmp / "awg-update-x";
  std::string payload = staging + "/payload";

  void SetUp() override {
    trustTestRoot();
    copyFile(fixture("signed-again.exe"), running);
  }
  common::Status launch(bool realStart, std::vector<std::string>* started = nullptr) {
    updater::PreparedUpdate u{"1.1.0.75", "1.2.0", "http://x/u.zip", payload, "ostrel"};
    updater::LaunchEnv env;
    env.runningExe = running;
    env.key = updater::PublicKey{};  // only a detached signature in the payload would use it
    if (!realStart)
      env.start = [started](const std::string& script) {
        started->push_back(script);
        return common::Ok();
      };
    return updater::LaunchReplacement(u, env);
  }
};

TEST_F(LaunchWindows, RefusalsWriteAndStartNothing) {
  struct Case {
    const char* what;
    const char* payloadFile;
    bool wrongDetachedSignature;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"other publisher", "other.exe", false, "is signed by another publisher"},
      {"tampered", "tampered.exe", false, "update is not trusted: "},
      {"unsigned", "unsigned.exe", false, "update is not trusted: "},
      // A detached signature in the archive is checked too: here it is not the publisher's.
      {"bad detached signature", "signed.exe", true, "is not signed by the publisher key"},
  };
  for (const auto& c : cases) {
    fs::remove_all(native(staging));
    copyFile(fixture(c.payloadFile), payload + "/ostrel.exe");
    if (c.wrongDetachedSignature)
      writeFile(payload + "/ostrel.exe.sig", std::string(crypto_sign_BYTES, 'x'));
    std::vector<std::string> started;
    auto st = launch(false, &started);
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << st.error().Text();
    EXPECT_TRUE(started.empty()) << c.what;
    // A refusal leaves no staging folder behind.
    EXPECT_FALSE(fs::exists(native(staging))) << c.what;
  }
}

// The whole hand-over: trust check, the batch file, cmd started hidden through "start /B", and
// the script putting the new program in place and starting it.
TEST_F(LaunchWindows, SignedUpdateIsPutInPlaceByTheScript) {
  copyFile(fixture("signed.exe"), payload + "/ostrel.exe");
  writeFile(payload + "/lang/ru.txt", "text");
  writeFile(dest + "/ostrel-dev.exe", "former development build");
  writeFile(dest + "/userdata.json", "{\"user\":1}");
  auto st = launch(true);
  ASSERT_TRUE(st) << st.error().Text();
  const std::string want = readFile(fixture("signed.exe"));
  ASSERT_TRUE(
      waitFor([&] { return fs::exists(native(dest + "/started.txt")); }, std::chrono::seconds(60)))
      << "the new program was not started";
  EXPECT_EQ(readFile(running), want);
  // Only the signed program is put in place; an unsigned extra of the archive is not.
  EXPECT_FALSE(fs::exists(native(dest + "/lang")));
  EXPECT_FALSE(fs::exists(native(dest + "/ostrel-dev.exe")));
  EXPECT_EQ(readFile(dest + "/userdata.json"), "{\"user\":1}");
  EXPECT_EQ(readFile(dest + "/started.txt"), "ostrel.exe\n");
  EXPECT_TRUE(waitFor([&] { return !fs::exists(native(staging + "/apply-update.bat")); },
                      std::chrono::seconds(10)));
}

// ---- the scripts, run by cmd ----

TEST(BatchScripts, UpdateScriptWaitsForTheRunningCopy) {
  if (!tasklistWorks()) GTEST_SKIP() << "this system's tasklist lists no programs (Wine)";
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", tmp / "appdata"};
  const std::string dest = tmp / "appdata/ostrel";
  copyFile(fixture("unsigned.exe"), dest + "/ostrel.exe");
  copyFile(fixture("unsigned.exe"), tmp / "payload/ostrel.exe");
  auto pid = platform::StartDetached({dest + "/ostrel.exe", "sleep", "2000"});
  ASSERT_TRUE(pid);
  const std::string script = tmp / "apply-update.bat";
  ASSERT_TRUE(
      platform::WriteUpdateScript(script, tmp / "payload", "ostrel", "ostrel.exe", tmp.path(), {}));
  auto began = std::chrono::steady_clock::now();
  auto rc = platform::RunAndWait({cmdExe(), "/c", script});
  ASSERT_TRUE(rc);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
}

TEST(BatchScripts, UninstallScriptRemovesTheInstallFolder) {
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", tmp / "appdata"};
  const std::string dest = tmp / "appdata/ostrel";
  writeFile(dest + "/ostrel.exe", "program");
  writeFile(dest + "/logs/app.log", "log");
  writeFile(tmp / "appdata/other/keep.txt", "keep");
  auto dir = platform::MakeTempDir(tmp.path(), "awg-uninstall-");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(common::BaseName(*dir).starts_with("awg-uninstall-"));
  const std::string script = *dir + "\\" + platform::kUninstallScriptName;
  ASSERT_TRUE(platform::WriteUninstallScript(script, "ostrel", "ostrel.exe", *dir));
  std::string text = readFile(script);
  EXPECT_NE(text.find("set \"EXE_NAME=ostrel.exe\"\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rmdir /S /Q \"%DEST%\"\r\n"), std::string::npos) << text;
  auto rc = platform::RunAndWait({cmdExe(), "/c", script});
  ASSERT_TRUE(rc);
  EXPECT_FALSE(fs::exists(native(dest)));
  EXPECT_EQ(readFile(tmp / "appdata/other/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(native(script)));
  // The temporary folder goes through PowerShell, which Wine does not have.
  if (havePowerShell()) {
    EXPECT_TRUE(waitFor([&] { return !fs::exists(native(*dir)); }, std::chrono::seconds(10)));
  }
}

// Values that cmd would read as syntax or variables stay literal.
TEST(BatchScripts, ValuesStayLiteral) {
  TempDir tmp;
  const std::string odd = tmp / (underWine() ? "a b (1)" : "a b&c 100%x (1)");
  ScopedEnv appdata{"APPDATA", odd};
  copyFile(fixture("unsigned.exe"), odd + "/src/ostrel.exe");
  writeFile(odd + "/src/data.txt", "new");
  const std::string script = tmp / "apply-update.bat";
  ASSERT_TRUE(platform::WriteUpdateScript(script, odd + "/src", "ostrel", "ostrel.exe",
                                          odd + "/stage", {}));
  auto rc = platform::RunAndWait({cmdExe(), "/c", script});
  ASSERT_TRUE(rc);
  EXPECT_EQ(readFile(odd + "/ostrel/data.txt"), "new");
  EXPECT_TRUE(waitFor([&] { return fs::exists(native(odd + "/ostrel/started.txt")); },
                      std::chrono::seconds(30)));
  // A value with a double quote cannot be written into the script at all.
  EXPECT_FALSE(
      platform::WriteUpdateScript(tmp / "x.bat", "a\"b", "ostrel", "ostrel.exe", tmp.path(), {}));
}

// ---- naming and path rules ----

TEST(WindowsRules, InstalledNameAndInstalledCheck) {
  const std::vector<std::pair<std::string, std::string>> names = {{"Client-DEV.EXE", "Client.exe"},
                                                                  {"ostrel-dev.exe", "ostrel.exe"},
                                                                  {"ostrel.exe", "ostrel.exe"},
                                                                  {"ostrel-dev", "ostrel-dev"},
                                                                  {"-dev.exe", "-dev.exe"}};
  for (const auto& [in, want] : names) EXPECT_EQ(updater::installedExeName(in), want) << in;

  struct Case {
    const char* exe;
    const char* appData;
    bool want;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\U\\AppData\\Roaming\\ostrel\\ostrel.exe", "C:\\Users\\U\\AppData\\Roaming",
       true},
      {"c:\\users\\u\\appdata\\roaming\\OSTREL\\ostrel.exe", "C:/Users/U/AppData/Roaming/", true},
      {"C:\\Users\\U\\AppData\\Roaming\\.\\x\\..\\ostrel\\\\ostrel.exe",
       "C:\\Users\\U\\AppData\\Roaming", true},
      // Letter case beyond ASCII is folded too, as the file system does.
      {"C:\\Users\\ИВАН\\AppData\\Roaming\\ostrel\\ostrel.exe", "C:\\Users\\иван\\AppData\\Roaming",
       true},
      {"C:\\Users\\U\\Downloads\\ostrel.exe", "C:\\Users\\U\\AppData\\Roaming", false},
      {"C:\\Users\\U\\AppData\\Roaming\\ostrel2\\ostrel.exe", "C:\\Users\\U\\AppData\\Roaming",
       false},
      {"C:\\Users\\U\\AppData\\Roaming\\ostrel\\ostrel.exe", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::isInstalledAt(c.exe, c.appData, "ostrel"), c.want) << c.exe;
}

TEST(WindowsRules, ExecutableChoiceByName) {
  TempDir tmp;
  writeFile(tmp / "flat/readme.txt", "r");
  writeFile(tmp / "flat/b.EXE", "b");
  writeFile(tmp / "flat/c.exe", "c");
  auto flat = updater::chooseExeName(tmp / "flat", "ostrel.exe");
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat, "b.EXE");
  // The program inside one folder of the archive.
  writeFile(tmp / "nested/notes.txt", "n");
  writeFile(tmp / "nested/Tool/Client.exe", "c");
  auto nested = updater::findExe(tmp / "nested", "ostrel.exe");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->name, "Client.exe");
  EXPECT_EQ(common::BaseName(nested->dir), "Tool");
  writeFile(tmp / "none/readme.txt", "r");
  EXPECT_EQ(updater::findExe(tmp / "none", "ostrel.exe").error().Text(),
            "no executable found in update payload");
}

// Entry names that climb out with either separator, or name a drive, are refused.
TEST(WindowsRules, UnzipGuardReadsBothSeparators) {
  for (const std::string name :
       {"..\\evil.exe", "a\\..\\..\\evil.exe", "../evil.exe", "\\evil.exe", "C:\\evil.exe"}) {
    TempDir tmp;
    const std::string archive = tmp / "a.zip";
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_TRUE(za);
    static const char kData[] = "x";
    zip_source_t* src = zip_source_buffer(za, kData, 1, 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
    ASSERT_EQ(zip_close(za), 0);
    auto st = updater::unzip(archive, tmp / "payload", nullptr);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Text().starts_with("illegal file path: ")) << st.error().Text();
    EXPECT_FALSE(fs::exists(native(tmp / "evil.exe"))) << name;
  }
}

// The install folder is %APPDATA% itself, as the scripts name it: no other folder stands in.
TEST(WindowsRules, SelfInstallIntoAppData) {
  TempDir tmp;
  const std::string exe = tmp / "Downloads/Client-DEV.EXE";
  copyFile(fixture("signed.exe"), exe);
  writeFile(exe + ".sig", "signature");
  {
    ScopedEnv appdata{"APPDATA", std::nullopt};
    auto got = updater::selfInstallFrom(exe, nullptr, {"ostrel"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "APPDATA not set");
    EXPECT_FALSE(updater::InstallDir("ostrel"));
  }
  ScopedEnv appdata{"APPDATA", tmp / "Roaming"};
  std::vector<double> seen;
  auto got = updater::selfInstallFrom(exe, [&](const std::string&, double p) { seen.push_back(p); },
                                      {"ostrel"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(common::BaseName(*got), "Client.exe");
  EXPECT_EQ(platform::ComparablePath(common::DirName(*got)),
            platform::ComparablePath(tmp / "Roaming/ostrel"));
  EXPECT_EQ(readFile(*got), readFile(exe));
  EXPECT_EQ(readFile(*got + ".sig"), "signature");
  EXPECT_FALSE(fs::exists(native(*got + ".new")));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 100.0);
}
