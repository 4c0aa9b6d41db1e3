// The part of Windows' find that the program's batch scripts use, for Wine prefixes (Wine's own
// find knows no /I): "find [/I] [/V] "TEXT"" copies the lines of its input that hold TEXT (with
// /I in any letter case; with /V those that do not) and ends with 0 when it copied a line, 1
// when none, 2 on a wrong command line.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool holds(const std::string& line, const std::string& text, bool anyCase) {
  if (!anyCase) return line.find(text) != std::string::npos;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(line).find(lower(text)) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  bool anyCase = false, invert = false, haveText = false;
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (_stricmp(argv[i], "/I") == 0) {
      anyCase = true;
    } else if (_stricmp(argv[i], "/V") == 0) {
      invert = true;
    } else if (!haveText) {
      text = argv[i];
      haveText = true;
    } else {
      std::fprintf(stderr, "FIND: Parameter format not correct\n");
      return 2;
    }
  }
  if (!haveText) {
    std::fprintf(stderr, "FIND: Parameter format not correct\n");
    return 2;
  }
  bool found = false;
  std::string line;
  for (int c; (c = std::getchar()) != EOF || !line.empty();) {
    if (c != EOF && c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (holds(line, text, anyCase) != invert) {
      std::printf("%s\n", line.c_str());
      found = true;
    }
    line.clear();
    if (c == EOF) break;
  }
  return found ? 0 : 1;
}
