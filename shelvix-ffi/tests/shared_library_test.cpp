// Through the shared library itself: the version reply and what the library exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "shelvix_ffi.h"

namespace {

TEST(SharedLibrary, AnswersTheVersionExactly) {
  char* v = ffi_version();
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, R"({"ok":{"version":"0.1.0"}})");
  ffi_free_string(v);
}

// The functions the header declares: the name before "(" on each SHELVIX_API line.
std::set<std::string> declared_entry_points() {
  std::ifstream header(SHELVIX_FFI_HEADER);
  EXPECT_TRUE(header) << SHELVIX_FFI_HEADER;
  std::set<std::string> names;
  for (std::string line; std::getline(header, line);) {
    const auto api = line.find("SHELVIX_API ");
    const auto paren = line.find('(');
    if (line.rfind("#", 0) == 0 || api == std::string::npos || paren == std::string::npos) continue;
    auto end = paren;
    while (end > api && line[end - 1] == ' ') --end;
    auto begin = end;
    while (begin > api && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_')) --begin;
    names.insert(line.substr(begin, end - begin));
  }
  return names;
}

// The functions the shared library exports.
std::set<std::string> exported_functions() {
  const std::string cmd = std::string("nm -D --defined-only ") + SHELVIX_FFI_PATH;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::set<std::string> names;
  char line[4096];
  while (p && fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    const auto space = s.rfind(' ');
    if (space == std::string::npos || space == 0) continue;
    if (s[space - 1] != 'T') continue;  // data and weak symbols of the C++ runtime are not ours
    names.insert(s.substr(space + 1));
  }
  if (p) {
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  return names;
}

TEST(SharedLibrary, ExportsExactlyTheDeclaredEntryPoints) {
  const auto declared = declared_entry_points();
  const auto exported = exported_functions();
  EXPECT_EQ(declared.size(), 16u);
  for (const auto& name : declared) EXPECT_TRUE(exported.count(name)) << "declared, not exported: " << name;
  for (const auto& name : exported) EXPECT_TRUE(declared.count(name)) << "exported, not declared: " << name;
}

}  // namespace
