/*
 * Checks how a library configuration in JSON becomes a local folder or an SMB source, a cache key,
 * a flag and the full path of a book's folder. The tests parse short JSON literals, or build
 * locations directly, and compare the plain values and error texts that come back, with no share
 * or folder opened. Most of them walk a table of cases and print the failing input. Error texts
 * and the cache key are compared whole, so a change of wording or key format shows up here.
 */
#include <gtest/gtest.h>

#include "db/library_config.h"

namespace shelvix {
namespace {

Json j(const char* text) { return Json::parse(text); }

// The folder is kept exactly as written, trailing slash and surrounding spaces included. An empty
// text, a number and a missing entry all end in the same error.
TEST(ParseLibrarySource, LocalNeedsAFolderGivenAsText) {
  struct Case {
    const char* config;
    const char* folder;  // null: the not-configured error
  } cases[] = {
      {R"({"source":"local","local_dir":"/books/"})", "/books/"},
      {R"({"source":"local","local_dir":" C:\\x "})", " C:\\x "},
      {R"({"source":"local","local_dir":""})", nullptr},
      {R"({"source":"local","local_dir":5})", nullptr},
      {R"({"source":"local"})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_library_source(j(c.config));
    if (c.folder) {
      ASSERT_TRUE(r.ok()) << c.config;
      EXPECT_EQ(std::get<LocalLibrary>(*r).folder, c.folder);
    } else {
      ASSERT_FALSE(r.ok()) << c.config;
      EXPECT_EQ(r.error(), "not configured: no local library folder");
    }
  }
}

// A NUL cut the path at the file system: ".../metadata.db\u0000" opened that file, and
// "/etc/passwd\u0000" opened /etc/passwd.
TEST(ParseLibrarySource, APathHoldingANulIsRefusedNeverCut) {
  const struct {
    const char* config;
    const char* error;
  } cases[] = {
      {R"({"source":"local","local_dir":"/lib/metadata.db\u0000"})", "bad path: the local library folder holds a NUL"},
      {R"({"source":"local","local_dir":"/etc/passwd\u0000x"})", "bad path: the local library folder holds a NUL"},
      {R"({"host":"nas\u0000evil","share":"books"})", "bad path: the SMB host holds a NUL"},
      {R"({"host":"nas","share":"books\u0000"})", "bad path: the SMB share holds a NUL"},
      {R"({"host":"nas","share":"books","remote_dir":"Calibre\u0000/x"})", "bad path: the Calibre path holds a NUL"},
  };
  for (const auto& c : cases) {
    auto r = parse_library_source(j(c.config));
    ASSERT_FALSE(r.ok()) << c.config;
    EXPECT_EQ(r.error(), c.error) << c.config;
  }
}

// The match on "local" is exact: "Local" goes to SMB and its local_dir is ignored. An empty object
// or an array still parses, so an empty host is no error at this stage.
TEST(ParseLibrarySource, AnythingButLocalIsSmbWithWrongTypesReadAsEmpty) {
  struct Case {
    const char* config;
    const char* host;
    const char* calibre;
    const char* metadata;
  } cases[] = {
      {R"({"source":"Local","local_dir":"/x","host":"nas"})", "nas", "", "metadata.db"},
      {R"({})", "", "", "metadata.db"},
      {R"([1,2])", "", "", "metadata.db"},
      {R"({"host":5,"remote_dir":"/Calibre/"})", "", "Calibre", "Calibre/metadata.db"},
      {R"({"remote_dir":"///a/b//"})", "", "a/b", "a/b/metadata.db"},
      {R"({"remote_dir":"///"})", "", "", "metadata.db"},
      {R"({"remote_dir":"\\a\\"})", "", "\\a\\", "\\a\\/metadata.db"},
  };
  for (const auto& c : cases) {
    auto r = parse_library_source(j(c.config));
    ASSERT_TRUE(r.ok()) << c.config;
    const auto& s = std::get<SmbSource>(*r);
    EXPECT_EQ(s.host, c.host) << c.config;
    EXPECT_EQ(s.login.host, c.host) << c.config;
    EXPECT_EQ(s.calibre_path, c.calibre) << c.config;
    // Slashes are trimmed at both ends before the file name is joined: "///a/b//" gives
    // "a/b/metadata.db", and "///" leaves just "metadata.db". Backslashes are not trimmed.
    EXPECT_EQ(s.metadata_path, c.metadata) << c.config;
  }
  // Each value differs, so two swapped fields would fail.
  auto full = parse_library_source(j(R"({"host":"h","share":"s","user":"u","pass":"p","domain":"d"})"));
  const auto& s = std::get<SmbSource>(*full);
  EXPECT_EQ(s.share, "s");
  EXPECT_EQ(s.login.user, "u");
  EXPECT_EQ(s.login.password, "p");
  EXPECT_EQ(s.login.domain, "d");
}

TEST(LibraryCacheKey, IgnoresOrderSpaceFreshAndDiagButNothingElse) {
  const auto a = library_cache_key(j(R"({"source":"local","local_dir":"/x"})"));
  EXPECT_EQ(a, library_cache_key(j(R"({ "local_dir" : "/x", "diag":"1", "source":"local", "fresh": 7 })")));
  // Names come out sorted and without spaces, whatever their order in the input.
  EXPECT_EQ(a, R"({"local_dir":"/x","source":"local"})");
  EXPECT_NE(library_cache_key(j(R"({"host":"h","pass":"a"})")), library_cache_key(j(R"({"host":"h","pass":"b"})")));
  EXPECT_NE(a, library_cache_key(j(R"({"source":"local","local_dir":"/x","extra":1})")));
}

// A number, a boolean, a missing entry and a document that is itself the string "1" all count as
// unset.
TEST(ConfigFlag, CountsOnlyTheStringOne) {
  EXPECT_TRUE(config_flag(j(R"({"fresh":"1"})"), "fresh"));
  for (const char* c : {R"({"fresh":1})", R"({"fresh":"true"})", R"({"fresh":true})", R"({})", R"("1")"}) {
    EXPECT_FALSE(config_flag(j(c), "fresh")) << c;
  }
}

// An empty stored folder stays empty, and one that starts with a slash or a URL scheme is returned
// unchanged. Anything else is joined as text, so ".." stays in the result.
TEST(BookFolderPath, JoinsTheStoredFolderToTheLibrary) {
  const LibraryLocation local{LocalLibrary{"/lib/"}};
  const LibraryLocation root{LocalLibrary{"/"}};
  const LibraryLocation backslash{LocalLibrary{"C:\\lib\\"}};
  const LibraryLocation smb{build_smb_source("h", "s", "", "u", "p", "")};
  const LibraryLocation smb_dir{build_smb_source("h", "s", "/C/", "u", "p", "")};
  struct Case {
    const LibraryLocation* where;
    const char* stored;
    const char* full;
  } cases[] = {
      {&local, "", ""},
      {&local, "A/T (1)", "/lib/A/T (1)"},
      {&root, "A/T (1)", "A/T (1)"},
      {&backslash, "A/T", "C:\\lib\\/A/T"},
      {&local, "/abs/A", "/abs/A"},
      {&smb, "smb://x/y", "smb://x/y"},
      {&local, "http://x", "http://x"},
      {&smb, "https://x", "https://x"},
      {&smb, "A/T (1)", "smb://h/s/A/T (1)"},
      {&smb_dir, "A/../T", "smb://h/s/C/A/../T"},
  };
  for (const auto& c : cases) EXPECT_EQ(book_folder_path(*c.where, c.stored), c.full) << c.stored;
}

}  // namespace
}  // namespace shelvix
