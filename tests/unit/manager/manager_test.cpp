#include "manager/manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secure/secure.hpp"
#include "support/expect_fatal.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_file.hpp"

namespace moltenbox {
namespace {

// --- vault file ---

TEST(VaultFileStore, NoFileGivesEmptyVaultAndCreatesNothing) {
  const TempDir dir;
  const auto [m, loaded] = Manager::init(Secret("key"));
  EXPECT_FALSE(loaded);
  EXPECT_TRUE(m.passwords.empty());
  EXPECT_EQ(m.key, "key");
  EXPECT_EQ(list_dir("res"), Names{});
}

TEST(VaultFileStore, CreateSavesAtOnceAndInitRestoresInOrder) {
  const TempDir dir;
  const std::vector<Fields> entries = {
      {"Mail", "bob", "one"}, {"mail", "bob2", ""}, {"", "", ""}, {"Z\xC3\xA9", "u", "p"}};
  {
    Manager m = Manager::init(Secret("master")).first;
    std::vector<Fields> so_far;
    for (const Fields& f : entries) {
      m.password_create(Secret(f[0]), Secret(f[1]), Secret(f[2]));
      so_far.push_back(f);
      EXPECT_EQ(decoded(slurp(std::string(kVaultPath)), "master"), so_far);
    }
    EXPECT_EQ(to_fields(m.passwords), entries);
  }
  EXPECT_EQ(list_dir("res"), Names{"manager.dat"});
  const Manager again = Manager::init(Secret("master")).first;
  EXPECT_EQ(to_fields(again.passwords), entries);
  EXPECT_EQ(slurp(std::string(kVaultPath)), VaultFile::of(entries, "master").bytes());
}

TEST(VaultFileStore, FileHoldsNeitherKeyNorPlaintext) {
  const TempDir dir;
  // Blanks and punctuation are outside the Base64 alphabet, so none of these
  // can turn up inside cipher text by chance.
  const std::string key = "the master key!";
  const Fields f = {"my mail box", "bob@example.org", "pass phrase #1"};
  Manager m = Manager::init(Secret(key)).first;
  m.password_create(Secret(f[0]), Secret(f[1]), Secret(f[2]));
  const std::string file = slurp(std::string(kVaultPath));
  for (const std::string& s : {key, f[0], f[1], f[2]}) {
    EXPECT_EQ(file.find(s), std::string::npos) << s;
  }
}

// A save after a load writes the loaded records as they are and enciphers
// only what is new, yet the file is exactly what enciphering every entry
// gives: whatever followed the records in the loaded file is dropped, and
// records stored under another key stay the same bytes.
TEST(VaultFileStore, SaveAfterLoadIsTheWholeEncoding) {
  const Fields first = {"Shop", "bob", "hunter2"};
  const Fields second = {"", "ann", "\xC3\xA9t\xC3\xA9"};
  struct Case {
    const char* trace;
    std::string bytes;
    std::vector<Fields> stored;  // the loaded records, as stored
  } const cases[] = {
      {"plain", VaultFile::of(kTwo, "k").bytes(), {}},
      {"key field and trailing bytes", VaultFile::of(kTwo, "k", "other key", "junk").bytes(), {}},
      {"16 zero bytes", std::string(16, '\0'), {}},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    put_file(std::string(kVaultPath), c.bytes);
    Manager m = Manager::init(Secret("k")).first;
    std::vector<Fields> all = to_fields(m.passwords);
    for (const Fields& f : {first, second}) {
      m.password_create(Secret(f[0]), Secret(f[1]), Secret(f[2]));
      all.push_back(f);
      EXPECT_EQ(slurp(std::string(kVaultPath)), VaultFile::of(all, "k").bytes());
    }
  }

  // Loaded under another key, the records come back as other strings, and
  // saving them under this key stores the very same bytes again.
  std::vector<Fields> stored;
  for (const Fields& f : kTwo) {
    stored.push_back({Secure::encrypt(f[0], "alpha"), Secure::encrypt(f[1], "alpha"),
                      Secure::encrypt(f[2], "alpha")});
  }
  put_file(std::string(kVaultPath), VaultFile(stored).bytes());
  Manager m = Manager::init(Secret("bravo")).first;
  m.password_create(Secret(first[0]), Secret(first[1]), Secret(first[2]));
  stored.push_back({Secure::encrypt(first[0], "bravo"), Secure::encrypt(first[1], "bravo"),
                    Secure::encrypt(first[2], "bravo")});
  EXPECT_EQ(slurp(std::string(kVaultPath)), VaultFile(stored).bytes());
}

// ASCII throughout: deciphered under another key, it is still UTF-8.
const std::vector<Fields> kThree = {
    {"Mail", "bob", "pw-one"}, {"Bank", "ann", "pw-two"}, {"Shop", "", "x"}};

// A vault loaded with its records kept is saved by copying the records of
// the entries not changed: after each add, edit and remove, and after one
// more add on top, the file is byte for byte what enciphering every entry
// gives, as it is when the records are dropped; records stored under
// another key, and what followed them, come out as they would then. Under a
// key changed since the load, every entry is enciphered again.
TEST(VaultFileStore, ChangesOfAVaultWithItsRecordsKeptAreTheWholeEncoding) {
  std::vector<Fields> under_alpha;
  for (const Fields& f : kThree) {
    under_alpha.push_back({Secure::encrypt(f[0], "alpha"), Secure::encrypt(f[1], "alpha"),
                           Secure::encrypt(f[2], "alpha")});
  }
  const struct Start {
    const char* trace;
    std::string bytes;
  } starts[] = {
      {"plain", VaultFile::of(kThree, "k").bytes()},
      {"key field and trailing bytes", VaultFile::of(kThree, "k", "other key", "junk").bytes()},
      {"stored under another key", VaultFile(under_alpha).bytes()},
  };
  const Fields added = {"Shop", "bob", "hunter2"};
  const Fields longer = {"Bank of somewhere", "ann@example.org", std::string(300, 'p')};
  const std::vector<std::pair<const char*, std::function<void(Manager&, std::vector<Fields>&)>>>
      changes = {
          {"add",
           [&](Manager& m, std::vector<Fields>& all) {
             m.password_create(Secret(added[0]), Secret(added[1]), Secret(added[2]));
             all.push_back(added);
           }},
          {"edit the first, longer",
           [&](Manager& m, std::vector<Fields>& all) {
             m.password_replace(0, longer[0], longer[1], longer[2]);
             all[0] = longer;
           }},
          {"edit the middle, shorter",
           [&](Manager& m, std::vector<Fields>& all) {
             m.password_replace(1, "", "", "");
             all[1] = {"", "", ""};
           }},
          {"remove the first",
           [&](Manager& m, std::vector<Fields>& all) {
             m.password_remove(0);
             all.erase(all.begin());
           }},
          {"remove the last",
           [&](Manager& m, std::vector<Fields>& all) {
             m.password_remove(all.size() - 1);
             all.pop_back();
           }},
      };
  const TempDir dir;
  for (const Start& start : starts) {
    for (const auto& [what, change] : changes) {
      for (const Records records : {Records::kept, Records::dropped}) {
        SCOPED_TRACE(std::string(start.trace) + ", " + what +
                     (records == Records::kept ? ", kept" : ", dropped"));
        put_file(std::string(kVaultPath), start.bytes);
        Manager m = Manager::init(Secret("k"), records).first;
        EXPECT_EQ(m.stored.bytes.empty(), records == Records::dropped);
        std::vector<Fields> all = to_fields(m.passwords);
        change(m, all);
        EXPECT_EQ(to_fields(m.passwords), all);
        EXPECT_EQ(slurp(std::string(kVaultPath)), VaultFile::of(all, "k").bytes());
        m.password_create(Secret(added[0]), Secret(added[1]), Secret(added[2]));
        all.push_back(added);
        EXPECT_EQ(slurp(std::string(kVaultPath)), VaultFile::of(all, "k").bytes());
      }
    }
  }
  put_file(std::string(kVaultPath), starts[0].bytes);
  Manager m = Manager::init(Secret("k"), Records::kept).first;
  m.key = Secret("j");  // as long as the old one: the bytes alone tell them apart
  m.password_remove(2);
  EXPECT_EQ(slurp(std::string(kVaultPath)), VaultFile::of({kThree[0], kThree[1]}, "j").bytes());
}

// A vault of many MiB lets the pages of its deciphered cipher text go while
// it loads; the save that follows still writes them as they are.
TEST(VaultFileStore, LargeVaultLoadsAndSavesWhole) {
  const TempDir dir;
  std::vector<Fields> entries;
  for (int i = 0; i < 150000; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back({"entry-" + n, "user" + n + "@example.org", "phrase-" + n});
  }
  const std::string file = encode_vault(to_passwords(entries), ValueCipher("k"));
  ASSERT_GT(file.size(), std::size_t{8} << 20);  // the pages go every 8 MiB
  put_file(std::string(kVaultPath), file);
  Manager m = Manager::init(Secret("k")).first;
  EXPECT_EQ(to_fields(m.passwords), entries);
  m.password_create(Secret("Shop"), Secret("bob"), Secret("pw"));
  entries.push_back({"Shop", "bob", "pw"});
  EXPECT_EQ(slurp(std::string(kVaultPath)), encode_vault(to_passwords(entries), ValueCipher("k")));
}

// The file is read only as far as its count and records go: a vault with a
// 100 GiB hole after its key field loads as the same vault without it, and
// the next save writes the vault alone. Reading the hole would take minutes
// and more memory than the machine has.
TEST(VaultFileStore, HugeSparseTailIsNeverRead) {
  const TempDir dir;
  const std::string path(kVaultPath);
  put_file(path, VaultFile::of(kTwo, "k").bytes());
  if (::truncate(path.c_str(), std::int64_t{100} << 30) != 0) {
    GTEST_SKIP() << "this file system has no sparse file of 100 GiB: " << std::strerror(errno);
  }
  Manager m = Manager::init(Secret("k")).first;
  EXPECT_EQ(to_fields(m.passwords), kTwo);
  m.password_create(Secret("Shop"), Secret("bob"), Secret("pw"));
  std::vector<Fields> all = kTwo;
  all.push_back({"Shop", "bob", "pw"});
  EXPECT_EQ(slurp(path), VaultFile::of(all, "k").bytes());
}

// Old times on the vault before it is loaded, so that any write after shows
// even where the clock's tick is coarse.
void age_vault() {
  const timespec old[2] = {{981173106, 0}, {981173106, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, std::string(kVaultPath).c_str(), old, 0), 0);
}

// Another program writes the vault while a session has it loaded (a backup
// copied over it, rsync --inplace, an editor, a sync client's rename): the
// session's next save is refused with a fatal stop and leaves that
// program's file byte for byte, whatever the size it wrote; a vault made
// by another program where there was none is not overwritten either.
TEST(VaultFileStore, SaveRefusesAVaultAnotherProgramWrote) {
  const std::string path(kVaultPath);
  const std::string one = VaultFile::of({{"one", "", ""}}, "k").bytes();
  const std::string six =
      VaultFile::of({kTwo[0], kTwo[1], kTwo[0], kTwo[1], kTwo[0], kTwo[1]}, "k").bytes();
  const std::string same = VaultFile::of({kTwo[1], kTwo[0]}, "k").bytes();
  struct Case {
    const char* trace;
    std::string theirs;
    bool loaded;  // a vault was there when the session began
    bool by_rename;
  } const cases[] = {
      {"in place, smaller", one, true, false},          {"in place, larger", six, true, false},
      {"in place, as large", same, true, false},        {"replaced by a rename", same, true, true},
      {"made where there was none", one, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    const TempDir dir;
    if (c.loaded) {
      put_file(path, VaultFile::of(kTwo, "k").bytes());
      age_vault();
    }
    Manager m = Manager::init(Secret("k")).first;
    if (c.by_rename) {
      put_file("res/sync.tmp", c.theirs);
      ASSERT_EQ(::rename("res/sync.tmp", path.c_str()), 0);
    } else {
      put_file(path, c.theirs);
    }
    expect_fatal([&m] { m.password_create(Secret("Shop"), Secret("bob"), Secret("pw")); },
                 "Failed writing to file", "the vault file changed since this session loaded it");
    EXPECT_EQ(slurp(path), c.theirs);
    EXPECT_EQ(list_dir("res"), Names{"manager.dat"});
  }
  // The session's own saves follow one another.
  const TempDir dir;
  put_file(path, VaultFile::of(kTwo, "k").bytes());
  Manager m = Manager::init(Secret("k")).first;
  m.password_create(Secret("a"), Secret(""), Secret(""));
  m.password_create(Secret("b"), Secret(""), Secret(""));
  EXPECT_EQ(decoded(slurp(path), "k").size(), 4u);
}

// A vault of some MiB, its records kept, starts its save while it loads: the
// records go to a temporary file beside it on another thread, and the save
// writes only what changed over them. Every change gives the whole encoding
// byte for byte, the early file is the one renamed into place, and nothing
// is left beside the vault: not after a save, nor after a load that fails
// or a session that saves nothing, nor when another program wrote the vault
// meanwhile (refused as ever).
TEST(VaultFileStore, ChangesThroughASaveBegunWhileLoadingAreTheWholeEncoding) {
  std::vector<Fields> start;
  for (int i = 0; i < 30000; ++i) {
    const std::string n = std::to_string(i);
    start.push_back({"entry-" + n, "user" + n, "phrase-" + n + "-" + std::to_string(i % 7)});
  }
  const std::string file = VaultFile::of(start, "k", "", "tail").bytes();
  ASSERT_GT(file.size(), std::size_t{2} << 20);
  const std::string path(kVaultPath);
  const Fields added = {"Shop", "bob", "hunter2"};
  const std::vector<std::pair<const char*, std::function<void(Manager&, std::vector<Fields>&)>>>
      changes = {
          {"add",
           [&](Manager& m, std::vector<Fields>& all) {
             m.password_create(Secret(added[0]), Secret(added[1]), Secret(added[2]));
             all.push_back(added);
           }},
          {"edit the middle, longer",
           [&](Manager& m, std::vector<Fields>& all) {
             m.password_replace(15000, "a much longer name", "u", std::string(200, 'p'));
             all[15000] = {"a much longer name", "u", std::string(200, 'p')};
           }},
          {"edit the first, as long",
           [&](Manager& m, std::vector<Fields>& all) {
             m.password_replace(0, "entry-X", "user0", "phrase-0-0");
             all[0][0] = "entry-X";
           }},
          {"remove the middle",
           [&](Manager& m, std::vector<Fields>& all) {
             m.password_remove(15000);
             all.erase(all.begin() + 15000);
           }},
          {"remove the last",
           [&](Manager& m, std::vector<Fields>& all) {
             m.password_remove(all.size() - 1);
             all.pop_back();
           }},
      };
  const TempDir dir;
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    put_file(path, file);
    Manager m = Manager::init(Secret("k"), Records::kept).first;
    EXPECT_FALSE(m.draft.none());
    std::vector<Fields> all = start;
    change(m, all);
    EXPECT_TRUE(m.draft.none());  // spent on the save
    EXPECT_TRUE(slurp(path) == VaultFile::of(all, "k").bytes());
    EXPECT_EQ(list_dir("res"), Names{"manager.dat"});
    m.password_create(Secret(added[0]), Secret(added[1]), Secret(added[2]));
    all.push_back(added);
    EXPECT_TRUE(slurp(path) == VaultFile::of(all, "k").bytes());
  }

  // Nothing is left by a session that saves nothing, nor by a load that
  // stops on the last field.
  put_file(path, file);
  { const Manager m = Manager::init(Secret("k"), Records::kept).first; }
  EXPECT_EQ(list_dir("res"), Names{"manager.dat"});
  std::vector<Fields> stored;
  for (const Fields& f : start) {
    stored.push_back(
        {Secure::encrypt(f[0], "k"), Secure::encrypt(f[1], "k"), Secure::encrypt(f[2], "k")});
  }
  stored.back()[2] = "not Base64";
  put_file(path, VaultFile(stored).bytes());
  expect_fatal([] { static_cast<void>(Manager::init(Secret("k"), Records::kept)); },
               "(0) Decryption Failed");
  EXPECT_EQ(list_dir("res"), Names{"manager.dat"});

  // Another program's write meanwhile, in place or by a rename.
  for (const bool by_rename : {false, true}) {
    SCOPED_TRACE(by_rename ? "replaced by a rename" : "in place");
    put_file(path, file);
    age_vault();
    Manager m = Manager::init(Secret("k"), Records::kept).first;
    const std::string theirs = VaultFile::of(kTwo, "k").bytes();
    if (by_rename) {
      put_file("res/sync.tmp", theirs);
      ASSERT_EQ(::rename("res/sync.tmp", path.c_str()), 0);
    } else {
      put_file(path, theirs);
    }
    expect_fatal([&m] { m.password_remove(7); }, "Failed writing to file",
                 "the vault file changed since this session loaded it");
    EXPECT_EQ(slurp(path), theirs);
    EXPECT_EQ(list_dir("res"), Names{"manager.dat"});
  }
}

// A FIFO would block a plain open until a writer comes; a directory cannot
// be mapped. Both are refused after the open, as a buffering failure.
TEST(VaultFileStore, VaultThatIsNotARegularFileIsRefused) {
  const TempDir dir;
  const std::string path(kVaultPath);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  expect_fatal([] { (void)Manager::init(Secret("k")); }, "Failed to buffer file.",
               "not a regular file");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  expect_fatal([] { (void)Manager::init(Secret("k")); }, "Failed to buffer file.",
               "not a regular file");
}

// --- lookup and listing ---

struct LookupCase {
  const char* trace;
  std::vector<std::string> names;
  std::string search;
  int found;  // index into names, -1 for none
};

TEST(VaultLookup, FirstEntryWithTheSameLowerCaseForm) {
  const LookupCase cases[] = {
      {"same lower case, first wins", {"Mail", "mail"}, "MAIL", 0},
      {"exact match of the second still finds the first", {"Mail", "mail"}, "mail", 0},
      {"stored name returned", {"GitHub"}, "github", 0},
      {"capital I with dot above", {"i\xCC\x87"}, "\xC4\xB0", 0},
      {"i with combining dot against capital", {"\xC4\xB0"}, "i\xCC\x87", 0},
      {"capital I with dot is not plain i", {"i"}, "\xC4\xB0", -1},
      // "ΟΔΟΣ" lowers to "οδος" with final sigma.
      {"capital sigma word not small sigma",
       {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       -1},
      {"capital sigma word finds final sigma",
       {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       1},
      {"stored capitals found by final sigma",
       {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       0},
      {"capital sharp s finds sharp s, not ss", {"ss", "\xC3\x9F"}, "\xE1\xBA\x9E", 1},
      {"sharp s is not ss", {"ss"}, "\xC3\x9F", -1},
      {"SS is not sharp s", {"\xC3\x9F"}, "SS", -1},
      {"precomposed against combining", {"e\xCC\x81"}, "\xC3\xA9", -1},
      {"combining against precomposed", {"\xC3\xA9"}, "e\xCC\x81", -1},
      {"non-ASCII capital", {"\xC3\x89t\xC3\xA9"}, "\xC3\xA9T\xC3\x89", 0},
      {"Kelvin sign stored, ASCII searched", {"\xE2\x84\xAA"}, "k", 0},
      {"ASCII stored, Kelvin sign searched", {"K"}, "\xE2\x84\xAA", 0},
      {"empty name", {"a", ""}, "", 1},
      {"empty name not found", {"a"}, "", -1},
      {"blanks around are not trimmed here", {"Mail"}, " Mail ", -1},
      {"tab after", {"Mail"}, "Mail\t", -1},
      {"prefix", {"Mail"}, "Mai", -1},
      {"empty vault, empty name", {}, "", -1},
      {"empty vault", {}, "Mail", -1},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.trace);
    Manager m{{}, Secret("k"), {}};
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      const std::string n = std::to_string(i);
      m.passwords.push_back(c.names[i], "user" + n, "phrase" + n);
    }
    const auto [found, entry] = m.password_view(c.search);
    EXPECT_EQ(found, c.found >= 0);
    Fields expected = {"", "", ""};  // nothing matched
    if (c.found >= 0) {
      const std::string n = std::to_string(c.found);
      expected = {c.names[static_cast<std::size_t>(c.found)], "user" + n, "phrase" + n};
    }
    EXPECT_EQ(to_fields({entry}), std::vector<Fields>{expected});
  }
}

TEST(VaultListing, RedactsEveryPhraseKeepsOrderAndIsACopy) {
  Manager m{to_entries({{"Mail", "bob", "secret"},
                        {"mail", "", ""},
                        {"Bank", "ann", "[REDACTED]"},
                        {"", "x", "y"}}),
            Secret("k"),
            {}};
  const std::vector<Fields> before = to_fields(m.passwords);
  std::vector<Password> list = m.password_list();
  EXPECT_EQ(to_fields(list), (std::vector<Fields>{{"Mail", "bob", "[REDACTED]"},
                                                  {"mail", "", "[REDACTED]"},
                                                  {"Bank", "ann", "[REDACTED]"},
                                                  {"", "x", "[REDACTED]"}}));
  list[0].name = "changed";
  list[1].user = "changed";
  EXPECT_EQ(to_fields(m.passwords), before);
  m.passwords.pop_back();
  m.passwords.pop_back();
  m.passwords.push_back("changed", "changed", "changed");
  EXPECT_EQ(list[2].name, "Bank");

  EXPECT_TRUE((Manager{{}, Secret("k"), {}}).password_list().empty());
}

}  // namespace
}  // namespace moltenbox
