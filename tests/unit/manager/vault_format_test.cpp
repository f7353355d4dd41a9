// The vault file's format: its layout byte for byte, what the reader
// accepts and refuses, and the round trip through the writer.
#include "manager/vault_format.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fatal.hpp"
#include "manager/manager.hpp"
#include "secure/secure.hpp"
#include "support/expect_fatal.hpp"
#include "support/files.hpp"
#include "support/locked_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_file.hpp"

namespace moltenbox {
namespace {

TEST(VaultCodec, OneEntryGoldenLayout) {
  const std::string file =
      encode_vault(to_passwords({{"Email", "bob", "correct-pass"}}), ValueCipher("master"));
  ASSERT_EQ(file.size(), 68u);
  EXPECT_EQ(u64_at(file, 0), 1u);
  struct Field {
    std::size_t length_at;
    std::uint64_t length;
    std::string_view plain;
  } const fields[] = {{8, 8, "Email"}, {24, 4, "bob"}, {36, 16, "correct-pass"}};
  for (const Field& f : fields) {
    SCOPED_TRACE(f.plain);
    EXPECT_EQ(u64_at(file, f.length_at), f.length);
    EXPECT_EQ(file.substr(f.length_at + 8, f.length), Secure::encrypt(f.plain, "master"));
  }
  EXPECT_EQ(u64_at(file, 60), 0u);  // the key is never stored
  EXPECT_EQ(file, VaultFile::of({{"Email", "bob", "correct-pass"}}, "master").bytes());
}

TEST(VaultCodec, EmptyFieldsAreThreeZeroLengths) {
  const std::string file = encode_vault(to_passwords({{"", "", ""}}), ValueCipher("k"));
  EXPECT_EQ(file, le64(1) + std::string(24, '\0') + le64(0));
  EXPECT_EQ(decoded(file, "k"), (std::vector<Fields>{{"", "", ""}}));
}

TEST(VaultCodec, RoundTripIsByteIdentical) {
  const std::vector<Fields> entries = {
      {"Mail", "bob@example.org", "pw"},
      {"", "only user", ""},
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", "\xCE\xA3\xCE\xB9", "tab\there\nline"},
      {"x", "yy", std::string(1000, 'z')},
      {"Mail", "again", "[REDACTED]"},
  };
  const ValueCipher cipher("master key");
  const std::string file = encode_vault(to_passwords(entries), cipher);
  std::size_t expected_size = 16;
  for (const Fields& f : entries) {
    expected_size += 24;
    for (const std::string& s : f) expected_size += 4 * ((s.size() + 2) / 3);
  }
  EXPECT_EQ(file.size(), expected_size);
  // What a save reserves for the file before writing it.
  EntryList list;
  for (const Fields& f : entries) list.push_back(f[0], f[1], f[2]);
  EXPECT_EQ(vault_size(list), expected_size);
  EXPECT_EQ(vault_size(EntryList()), 16u);
  // The writer over entries from elsewhere (a merge's, picked out of two
  // lists) writes the same file: here the entries backwards, from a list
  // held the other way round.
  EntryList reversed;
  for (auto f = entries.rbegin(); f != entries.rend(); ++f)
    reversed.push_back((*f)[0], (*f)[1], (*f)[2]);
  const EntryAt backwards = [&](std::size_t i) { return reversed[reversed.size() - 1 - i]; };
  EXPECT_EQ(vault_size(entries.size(), backwards), expected_size);
  std::string pieced;
  const auto next = vault_pieces(entries.size(), backwards, cipher);
  for (std::string_view piece = next(); !piece.empty(); piece = next()) pieced.append(piece);

  const VaultLayout check = vault_layout(file);
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.count, entries.size());
  const std::vector<Password> back = decode_vault(file, cipher);
  EXPECT_EQ(to_fields(back), entries);
  EXPECT_EQ(encode_vault(back, cipher), file);
  EXPECT_EQ(file, VaultFile::of(entries, "master key").bytes());
  EXPECT_EQ(pieced, file);
}

// A vault of many pieces, made a piece ahead on a second thread, with a
// field larger than a piece among them: the pieces in order are the file,
// byte for byte; and a writer that stops after a few pieces leaves nothing
// running.
TEST(VaultCodec, ManyPiecesAreTheFileInOrder) {
  std::vector<Fields> entries;
  for (int i = 0; i < 40000; ++i) {
    entries.push_back(
        {"name-" + std::to_string(i), "user" + std::to_string(i % 977),
         std::string(static_cast<std::size_t>(i % 61), static_cast<char>('a' + i % 26))});
  }
  entries[20000][2] = std::string(3 << 20, 'q');  // deciphers to more than two pieces alone
  EntryList list;
  for (const Fields& f : entries) list.push_back(f[0], f[1], f[2]);
  const ValueCipher cipher("master key");
  const std::string expected = VaultFile::of(entries, "master key").bytes();
  ASSERT_GT(expected.size(), std::size_t{6} << 20);

  std::string file;
  std::size_t pieces = 0;
  const std::function<std::string_view()> next = vault_pieces(list, cipher);
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    ++pieces;
    file.append(piece);
  }
  EXPECT_TRUE(next().empty());  // and stays at its end
  EXPECT_GE(pieces, 3u);
  EXPECT_EQ(file.size(), vault_size(list));
  EXPECT_TRUE(file == expected);

  for (const int taken : {1, 2, 3}) {
    const std::function<std::string_view()> part = vault_pieces(list, cipher);
    std::string head;
    for (int i = 0; i < taken; ++i) head.append(part());
    EXPECT_TRUE(expected.starts_with(head)) << taken;
  }
}

// The file written from the stored records of a vault after random
// changes to its entries (each replaced, removed, put in, appended or
// dropped where it lies) is byte for byte the file that enciphering every
// entry gives; what it copies are the stored bytes themselves, a long
// record across pieces included; stored records whose lengths do not fit
// the entries are enciphered again instead.
TEST(VaultCodec, CarriedRecordsAreTheWholeEncodingThroughRandomChanges) {
  std::uint32_t seed = 777;
  const auto draw = [&seed](std::size_t n) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::size_t>(seed >> 8) % n;
  };
  const auto text = [&draw](std::size_t most) {
    std::string t(draw(most + 1), '\0');
    for (char& c : t) c = static_cast<char>('!' + draw(90));
    return t;
  };
  const ValueCipher cipher("master key");
  std::vector<Fields> start;
  for (int i = 0; i < 200; ++i) start.push_back({text(14), text(9), text(30)});
  start[120][2] = std::string((1 << 20) + 5000, 'q');  // a record longer than a piece
  // Read as a save finds it: after the records, a key field and bytes
  // that the writer must not copy. Enciphered by the writer (Secure::encrypt
  // would hold a locked buffer of the long field for the rest of the run,
  // which the budget of later tests misses).
  std::string stored = encode_vault(to_passwords(start), cipher);
  stored.resize(stored.size() - 8);
  stored += le64(9) + "other key" + "junk";
  const auto written = [&](const EntryList& list, std::string_view from, std::size_t& copied) {
    std::string out;
    copied = 0;
    const auto next = vault_pieces(list, cipher, from);
    for (std::string_view piece = next(); !piece.empty(); piece = next()) {
      if (!from.empty() && piece.data() >= from.data() && piece.data() < from.data() + from.size())
        copied += piece.size();
      out.append(piece);
    }
    return out;
  };
  for (int sequence = 0; sequence < 24; ++sequence) {
    SCOPED_TRACE(sequence);
    EntryList list;
    read_vault(stored.size(), whole_file(stored), cipher, list);
    list.note_stored(0);
    std::vector<Fields> model = start;
    const std::size_t changes = sequence == 0 ? 0 : 1 + draw(6);
    for (std::size_t k = 0; k < changes; ++k) {
      const Fields f = {text(14), text(9), text(30)};
      const std::size_t op = draw(5);
      if (op == 0 && !model.empty()) {
        const std::size_t i = draw(model.size());
        list.replace(i, f[0], f[1], f[2]);
        model[i] = f;
      } else if (op == 1 && !model.empty()) {
        const std::size_t i = draw(model.size());
        list.erase(i);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (op == 2) {
        const std::size_t i = draw(model.size() + 1);
        list.insert(i, f[0], f[1], f[2]);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(i), f);
      } else if (op == 3) {
        list.push_back(f[0], f[1], f[2]);
        model.push_back(f);
      } else if (!model.empty()) {
        list.pop_back();
        model.pop_back();
      }
    }
    const std::string expected = encode_vault(to_passwords(model), cipher);
    std::size_t copied = 0;
    const std::string file = written(list, stored, copied);
    EXPECT_TRUE(file == expected);
    EXPECT_EQ(file.size(), vault_size(list));
    std::size_t still_stored = 0;
    for (const EntryList::StoredRun& r : list.stored_runs()) {
      for (std::size_t i = r.first; i < r.first + r.count; ++i) {
        still_stored += vault_size(to_entries({model[i]})) - 16;
      }
    }
    EXPECT_EQ(copied, still_stored);
    if (sequence == 0) {
      EXPECT_EQ(copied, stored.size() - 8 - 8 - 9 - 4);  // all but count, key field, junk
    }
  }

  // Stored bytes that do not fit the runs: record 3's name a byte longer,
  // so that its lengths are not the entry's. The records before it are
  // copied, the rest enciphered; the file is right all the same.
  std::vector<Fields> other = start;
  other[3][0] += "xyz";
  const std::string misfit = encode_vault(to_passwords(other), cipher);
  EntryList list;
  read_vault(stored.size(), whole_file(stored), cipher, list);
  list.note_stored(0);
  std::size_t copied = 0;
  EXPECT_TRUE(written(list, misfit, copied) == encode_vault(to_passwords(start), cipher));
  EXPECT_EQ(copied, vault_size(to_entries({start[0], start[1], start[2]})) - 16);
  // No stored bytes at all: everything enciphered.
  EXPECT_TRUE(written(list, {}, copied) == encode_vault(to_passwords(start), cipher));
}

// A file in memory of more than a MiB is deciphered on three threads: the
// entries are the ones the one-way reader gives, in order, and every fault
// (in any of the three slices, or after them) stops it with that reader's
// message and cause, the earliest fault first.
TEST(VaultCodec, ReadingOnThreadsIsTheOneWayRead) {
  std::vector<Fields> entries;
  for (int i = 0; i < 30000; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back(
        {"name-" + n, i % 5 == 0 ? "" : "caf\xC3\xA9-" + n,
         std::string(static_cast<std::size_t>(i % 41), static_cast<char>('a' + i % 26))});
  }
  entries[20000][2] = std::string(300000, 'q');
  // The stored fields, out of the writer's file (as above, not through
  // Secure::encrypt).
  const ValueCipher cipher("k");
  const std::string encoded = encode_vault(to_passwords(entries), cipher);
  std::vector<Fields> stored;
  std::string_view in = encoded;
  in.remove_prefix(8);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Fields f;
    for (std::string& field : f) field = std::string(get_string(in).value());
    stored.push_back(f);
  }
  const auto with = [&](std::size_t entry, int field, std::string text) {
    std::vector<Fields> s = stored;
    s[entry][static_cast<std::size_t>(field)] = std::move(text);
    return VaultFile(s).bytes();
  };
  const std::string good = VaultFile(stored, "key", "tail").bytes();
  ASSERT_GT(good.size(), std::size_t{2} << 20);
  struct Case {
    const char* trace;
    std::string file;
  } const cases[] = {
      {"well formed", good},
      {"not Base64 in the first slice", with(10, 0, "a!b=")},
      {"not Base64 in the last slice", with(29000, 2, "@@@@")},
      {"two faults: the first one counts",
       [&] {
         std::vector<Fields> s = stored;
         s[25000][1] = "####";
         s[5000][2] = Secure::encrypt("\xFF\xFE", "k");  // not UTF-8 once deciphered
         return VaultFile(s).bytes();
       }()},
      {"a length that is no Base64 length", with(15000, 1, "abc")},
      {"padding in the middle", with(15000, 1, "ab==abcd")},
      {"a field that is not UTF-8 at all", with(22000, 0, "\xC3(ab")},
      {"cut short in the last slice", good.substr(0, good.size() - 500)},
      {"count beyond the records", VaultFile(stored).set_u64_at(0, 30001).bytes()},
      {"key field not UTF-8", VaultFile(stored, "\xFF").bytes()},
      {"key field cut short", VaultFile(stored).truncate(VaultFile(stored).size() - 3).bytes()},
  };
  const auto outcome = [&](const std::function<void(EntryList&)>& read) {
    EntryList list;
    try {
      read(list);
    } catch (const FatalError& e) {
      return std::make_pair(std::string(e.what()), std::vector<Fields>{});
    }
    return std::make_pair(std::string(), to_fields(list));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    ASSERT_GT(c.file.size(), std::size_t{1} << 20);
    const auto sliced = outcome([&](EntryList& l) { read_vault(c.file, cipher, l); });
    const auto one_way =
        outcome([&](EntryList& l) { read_vault(c.file.size(), whole_file(c.file), cipher, l); });
    EXPECT_EQ(sliced.first, one_way.first);
    EXPECT_TRUE(sliced.second == one_way.second);
    // The threads read the good file themselves and leave every other to
    // the one-way reader, with nothing appended.
    EntryList threaded;
    threaded.push_back("before", "", "");
    EXPECT_EQ(read_vault_on_threads(c.file, cipher, threaded), c.file == good);
    if (c.file == good) {
      EXPECT_TRUE(sliced.second == entries);
      EXPECT_EQ(threaded.size(), entries.size() + 1);
    } else {
      EXPECT_FALSE(sliced.first.empty());
      EXPECT_EQ(to_fields(threaded), (std::vector<Fields>{{"before", "", ""}}));
    }
  }
  // Small files too, down to no entry at all.
  for (const std::size_t n : {0u, 1u, 2u, 3u, 4u, 7u}) {
    const std::vector<Fields> few(entries.begin(),
                                  entries.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string file = VaultFile::of(few, "k").bytes();
    EntryList list;
    EXPECT_TRUE(read_vault_on_threads(file, cipher, list)) << n;
    EXPECT_TRUE(to_fields(list) == few) << n;
  }
}

// Each piece, the one made ahead on the second thread too, lies in memory
// kept as the entries are: out of core dumps, and locked while the budget
// allows.
TEST(VaultCodec, PiecesAreKeptAsTheEntriesAre) {
  EntryList list;
  for (int i = 0; i < 20000; ++i) list.push_back("name-" + std::to_string(i), "user", "passphrase");
  const ValueCipher cipher("master key");
  rlimit budget{};
  const bool lockable =
      ::getrlimit(RLIMIT_MEMLOCK, &budget) == 0 && budget.rlim_cur >= (std::size_t{8} << 20);
  const std::function<std::string_view()> next = vault_pieces(list, cipher);
  std::size_t pieces = 0;
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    SCOPED_TRACE(pieces++);
    for (const char* at : {piece.data(), piece.data() + piece.size() - 1}) {
      const Mapping m = mapping_at(at);
      EXPECT_TRUE(m.not_dumped()) << m.flags;
      if (lockable) {
        EXPECT_TRUE(m.locked()) << m.flags;
      }
    }
  }
  EXPECT_EQ(pieces, 2u);
}

TEST(VaultCodec, EveryTruncationIsRejected) {
  const VaultFile whole = VaultFile::of(kTwo, "k");
  ASSERT_TRUE(vault_layout(whole.bytes()).ok);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    const VaultLayout check = vault_layout(whole.bytes().substr(0, n));
    EXPECT_FALSE(check.ok);
    EXPECT_FALSE(check.error.empty());
  }
}

// The malformed files, checked by the codec and loaded through the vault file.
TEST(VaultCodec, MalformedFilesAreRejected) {
  const VaultFile base = VaultFile::of(kTwo, "k");
  const std::size_t end = base.size();
  struct Case {
    const char* trace;
    std::string bytes;
    std::string_view error;
  } const cases[] = {
      {"empty file", "", "entry count cut short"},
      {"count cut short", base.bytes().substr(0, 7), "entry count cut short"},
      {"count 2^64-1", VaultFile(base).set_u64_at(0, kMax64).bytes(), "entry cut short"},
      {"count one beyond", VaultFile(base).set_u64_at(0, 3).bytes(), "entry cut short"},
      {"name length beyond end", VaultFile(base).set_u64_at(8, end).bytes(), "entry cut short"},
      // The last phrase's length sits 24 bytes before the end: its 8 bytes
      // and the key field's 8 follow it.
      {"last phrase length one past the end", VaultFile(base).set_u64_at(end - 24, 17).bytes(),
       "entry cut short"},
      {"last phrase length up to the end", VaultFile(base).set_u64_at(end - 24, 16).bytes(),
       "key field cut short"},
      {"name length 2^64-1", VaultFile(base).set_u64_at(8, kMax64).bytes(), "entry cut short"},
      {"name not UTF-8", VaultFile(base).flip_byte(16).bytes(), "entry field is not valid UTF-8"},
      {"last phrase not UTF-8", VaultFile(base).flip_byte(end - 9).bytes(),
       "entry field is not valid UTF-8"},
      {"key field not UTF-8", VaultFile::of(kTwo, "k", "ok\xFF").bytes(),
       "key field is not valid UTF-8"},
      {"key length beyond end", VaultFile(base).set_u64_at(end - 8, 1).bytes(),
       "key field cut short"},
      {"key field missing", VaultFile(base).truncate(end - 8).bytes(), "key field cut short"},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    const VaultLayout check = vault_layout(c.bytes);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.error, c.error);
    put_file(std::string(kVaultPath), c.bytes);
    expect_fatal([] { (void)Manager::init(Secret("k")).first; }, "Failed to serialize manager",
                 c.error);
  }
}

TEST(VaultCodec, KeyFieldAndTrailingBytesAreIgnored) {
  struct Case {
    const char* trace;
    std::string bytes;
    std::vector<Fields> entries;
  } const cases[] = {
      {"16 zero bytes", std::string(16, '\0'), {}},
      {"UTF-8 key field", VaultFile::of(kTwo, "k", "r\xC3\xA9sum\xC3\xA9").bytes(), kTwo},
      {"trailing bytes", VaultFile::of(kTwo, "k", "", "\xFF\xFE junk").bytes(), kTwo},
      {"both", VaultFile::of(kTwo, "k", "other key", le64(99)).bytes(), kTwo},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    EXPECT_EQ(decoded(c.bytes, "k"), c.entries);
    put_file(std::string(kVaultPath), c.bytes);
    const auto [m, loaded] = Manager::init(Secret("k"));
    EXPECT_TRUE(loaded);
    EXPECT_EQ(to_fields(m.passwords), c.entries);
    EXPECT_EQ(m.key, "k");
    EXPECT_EQ(slurp(std::string(kVaultPath)), c.bytes);  // loading writes nothing
  }
}

TEST(VaultCodec, FieldsThatDoNotDecipher) {
  struct Case {
    const char* trace;
    std::string stored;
    std::string_view message;
  } const cases[] = {
      {"not Base64 symbols", "!!!!", "(0) Decryption Failed"},
      {"length not a multiple of 4", "QUJDQ", "(0) Decryption Failed"},
      {"missing padding", "QQ", "(0) Decryption Failed"},
      {"non-zero spare bits", "QR==", "(0) Decryption Failed"},
      // 0xFF ^ 'k' is a lone continuation byte.
      {"deciphers to non-UTF-8", base64_encode("\xFF"), "(1) Decryption Failed"},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    for (const std::vector<Fields>& stored :
         {std::vector<Fields>{{c.stored, "", ""}}, std::vector<Fields>{{"", "", c.stored}}}) {
      const std::string bytes = VaultFile(stored).bytes();
      const VaultLayout check = vault_layout(bytes);
      ASSERT_TRUE(check.ok) << check.error;
      expect_fatal([&] { (void)decode_vault(bytes, ValueCipher("k")); }, c.message);
      put_file(std::string(kVaultPath), bytes);
      expect_fatal([] { (void)Manager::init(Secret("k")).first; }, c.message);
    }
  }
}

TEST(VaultCodec, OtherKeyDecodesToDifferentStrings) {
  const std::vector<Fields> entries = {{"Mail", "bob", "pw-one"}, {"Bank account", "ann", "x"}};
  const std::string file = VaultFile::of(entries, "alpha-key").bytes();
  const std::vector<Fields> back = decoded(file, "bravo-key");
  ASSERT_EQ(back.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t f = 0; f < 3; ++f) {
      EXPECT_EQ(back[i][f].size(), entries[i][f].size());
      EXPECT_NE(back[i][f], entries[i][f]);
    }
  }
  // Saving what came back under the other key stores the very same bytes.
  EXPECT_EQ(encode_vault(to_passwords(back), ValueCipher("bravo-key")), file);
}

// Bytes that change while the reader goes through them (another writer
// between two windows) are caught where each length is read: a fatal stop,
// never a read beyond the bytes nor entries shifted by a field.
TEST(VaultCodec, BytesChangedWhileReadAreAFatalStop) {
  const VaultFile base = VaultFile::of(kTwo, "k");
  const VaultLayout check = vault_layout(base.bytes());
  ASSERT_TRUE(check.ok);
  const std::uint64_t first = u64_at(base.bytes(), 8);
  struct Case {
    const char* trace;
    std::string bytes;
  } const cases[] = {
      {"first length beyond the end", VaultFile(base).set_u64_at(8, kMax64).bytes()},
      {"first length one field shorter", VaultFile(base).set_u64_at(8, first - 4).bytes()},
      {"last length beyond the records",
       VaultFile(base).set_u64_at(check.records_end - 16, 12).bytes()},
      {"cut short", VaultFile(base).truncate(check.records_end - 4).bytes()},
      {"last phrase no longer UTF-8", VaultFile(base).flip_byte(check.records_end - 1).bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    // The first window is the file as it was; every later one, exactly as
    // much as asked for, is the file as it is now.
    bool changed = false;
    const VaultWindow window = [&](std::uint64_t offset, std::size_t n) -> std::string_view {
      const std::string_view now = std::exchange(changed, true) ? c.bytes : base.bytes();
      if (offset >= now.size()) return {};
      return now.substr(static_cast<std::size_t>(offset), n);
    };
    EntryList out;
    expect_fatal([&] { read_vault(base.size(), window, ValueCipher("k"), out); },
                 "Failed to serialize manager");
  }
}

}  // namespace
}  // namespace moltenbox
