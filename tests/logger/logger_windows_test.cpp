// The logger on Windows: the system's texts, and processes started without a usable standard
// output (this test program started again as a child, with another standard output).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/logger/logger.h"
#include "logger/logger_test_support.h"
#include "platform/windows/common/wide.h"

namespace fs = std::filesystem;

std::string loggertest::NotADirectory(const std::string& op, const std::string& path) {
  return platform::win::Win32Error(ERROR_DIRECTORY, op, path).Text();
}

namespace {

constexpr const char* kChildVar = "LOGGER_TEST_CHILD_EXE";

// In the child: set the process-wide logger up for the executable path given by the parent,
// log two lines and end before any test runs. Exit codes above 0 say which step failed.
const bool childDone = [] {
  const char* exe = std::getenv(kChildVar);
  if (!exe || !*exe) return false;
  if (!logger::Default().Init(std::string(exe))) std::_Exit(4);
  logger::Printf("[startup] one %d", 1);
  logger::Printf("[startup] two");
  if (!logger::Default().Init(std::string(exe))) std::_Exit(5);
  std::_Exit(0);
}();

// Starts this program again with the child variable set and `out` as its standard output and
// error (none when null); gives its exit code.
DWORD runChild(const std::string& exe, HANDLE out) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring var = platform::win::Widen(kChildVar);
  SetEnvironmentVariableW(var.c_str(), platform::win::Widen(exe).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
  BOOL ok = CreateProcessW(self, cmd.data(), nullptr, nullptr, out != nullptr, CREATE_NO_WINDOW,
                           nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(var.c_str(), nullptr);
  if (!ok) return 1000 + GetLastError();
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 999;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

}  // namespace

TEST(Init, ProcessWideLoggerWithoutUsableStandardOutput) {
  ASSERT_FALSE(childDone);
  struct tc {
    const char* name;
    bool closedPipe;  // else no standard output at all
  };
  for (const tc& c : {tc{"no standard output", false}, tc{"standard output a closed pipe", true}}) {
    loggertest::TempDir tmp;
    HANDLE out = nullptr;
    if (c.closedPipe) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      HANDLE r = nullptr;
      ASSERT_TRUE(CreatePipe(&r, &out, &sa, 0));
      CloseHandle(r);
    }
    DWORD code = runChild((tmp.path / "app.exe").string(), out);
    if (out) CloseHandle(out);
    ASSERT_EQ(code, 0u) << c.name;
    auto files = loggertest::logFiles(tmp.path / "logs");
    ASSERT_EQ(files.size(), 1u) << c.name;
    std::string content = loggertest::readFile(tmp.path / "logs" / files[0]);
    std::istringstream in(content);
    std::vector<std::string> lines;
    for (std::string s; std::getline(in, s);) lines.push_back(s);
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << content;
    EXPECT_TRUE(lines[0].ends_with(" [app] [startup] one 1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" [app] [startup] two")) << lines[1];
  }
}
