/*
 * Checks the passphrase audit from raw findings through to its printed forms. A fixed table of
 * entries becomes an entry list, audit_entries turns that list into one row per entry, and the
 * tests read those rows directly, then the exit status, the text table and the JSON built from
 * them. Rows carry zero-based indexes while both printed forms count entries from 1, so an
 * expected number in the output is one more than the index in the row.
 */
#include "transfer/audit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace moltenbox {
namespace {

// Holds views only, so the text must outlive the row; the string literals in kVault do.
struct Row {
  std::string_view name, user, phrase;
};

// A vault built for the audit: each entry shows one finding, or none.
const std::vector<Row> kVault = {
    {"Mail", "alice", "correct horse battery staple"},  // 1: clean
    {"Bank", "bob", "hunter2"},                         // 2: short, weak (dictionary word)
    {"Forum", "carol", "Xk3#pQ9!vL2@mN7$"},             // 3: reused with 4
    {"Shop", "dave", "Xk3#pQ9!vL2@mN7$"},               // 4: reused with 3
    {"GitHub", "erin", "my-github-erin-2024-Q7!zz"},    // 5: contains the name and the user name
    {"Wiki", "ab", "ab-long-enough-passphrase-9#Q"},    // 6: a 2-character user name is no finding
    {"Notes", "", ""},                                  // 7: empty: short and weak, not reused
    {"Notes 2", "", ""},                                // 8: the same
    {"Z\xC3\xBCrich", "\xC3\x89MILE", "\xC3\xA9mile"},  // 9: is the user name, lower-cased
    {"abcdefghijklmnop", "seq", "abcdefghijklmnop"},    // 10: is the name, weak
    {"Router", "net", "lmnopqrstuvwxyz"},               // 11: weak (sequence)
};

// Keeps the order of kVault, so row i of the audit belongs to kVault[i], the entry its comment
// numbers i + 1.
EntryList vault() {
  EntryList out;
  for (const Row& r : kVault) out.push_back(r.name, r.user, r.phrase);
  return out;
}

TEST(TransferAudit, FindingsOfEachEntry) {
  const EntryList list = vault();
  const Audit a = audit_entries(list);
  // Stops the test on a wrong count, since the checks below index the rows directly.
  ASSERT_EQ(a.rows.size(), kVault.size());
  for (std::size_t i = 0; i < a.rows.size(); ++i) EXPECT_EQ(a.rows[i].index, i);

  EXPECT_FALSE(a.rows[0].any());
  EXPECT_GE(a.rows[0].bits, 40.0);

  EXPECT_TRUE(a.rows[1].short_phrase);
  EXPECT_EQ(a.rows[1].length, 7u);
  EXPECT_TRUE(a.rows[1].weak);
  EXPECT_NE(a.rows[1].hint.find("dictionary word"), std::string::npos) << a.rows[1].hint;
  EXPECT_TRUE(a.rows[1].reused_with.empty());

  // Each row names the other holder of the phrase and not itself: index 3 for entry 3, index 2 for
  // entry 4.
  EXPECT_EQ(a.rows[2].reused_with, std::vector<std::size_t>{3});
  EXPECT_EQ(a.rows[3].reused_with, std::vector<std::size_t>{2});
  EXPECT_FALSE(a.rows[2].weak);
  EXPECT_FALSE(a.rows[2].short_phrase);

  // The phrase has "github" where the name is "GitHub", so the match must ignore case.
  EXPECT_EQ(a.rows[4].name, Overlap::contains);
  EXPECT_EQ(a.rows[4].user, Overlap::contains);
  EXPECT_FALSE(a.rows[4].short_phrase);

  EXPECT_FALSE(a.rows[5].any());

  // Two empty phrases are equal, yet must not be reported as reuse of one another.
  for (const std::size_t i : {6u, 7u}) {
    EXPECT_TRUE(a.rows[i].reused_with.empty());
    EXPECT_TRUE(a.rows[i].short_phrase);
    EXPECT_TRUE(a.rows[i].weak);
    EXPECT_EQ(a.rows[i].length, 0u);
  }

  // The user name differs from the phrase in the case of every letter, the two-byte first one
  // included; the phrase is 6 bytes but 5 characters.
  EXPECT_EQ(a.rows[8].user, Overlap::equals);
  EXPECT_EQ(a.rows[8].name, Overlap::none);
  EXPECT_EQ(a.rows[8].length, 5u);  // characters, not bytes

  EXPECT_EQ(a.rows[9].name, Overlap::equals);
  EXPECT_TRUE(a.rows[9].weak);
  EXPECT_EQ(a.rows[9].hint, "name or user name");  // zxcvbn was given the name

  // At 15 characters the phrase passes the length limit of 12, which shows that weakness is judged
  // apart from length.
  EXPECT_TRUE(a.rows[10].weak);
  EXPECT_FALSE(a.rows[10].short_phrase);
  EXPECT_EQ(a.rows[10].hint, "sequence");

  EXPECT_TRUE(found_anything(a));
  EXPECT_EQ(audit_status(a), 1);
}

TEST(TransferAudit, OptionsMoveTheThresholds) {
  EntryList list;
  list.push_back("Mail", "alice", "correct horse battery staple");
  const Audit clean = audit_entries(list);
  EXPECT_FALSE(found_anything(clean));
  EXPECT_EQ(audit_status(clean), 0);
  // The phrase has 28 characters, so a minimum of 40 makes it short, and a floor of 100 bits makes
  // it weak.
  const Audit strict = audit_entries(list, {40, 100.0});
  EXPECT_TRUE(strict.rows[0].short_phrase);
  EXPECT_TRUE(strict.rows[0].weak);
  EXPECT_EQ(audit_status(strict), 1);
  EXPECT_EQ(audit_status(audit_entries(EntryList())), 0);
}

TEST(TransferAudit, TableShowsFindingsAndNoPassphraseUnlessAsked) {
  EntryList list;
  list.push_back("Bank", "bob", "hunter2");
  list.push_back("Forum", "carol", "Xk3#pQ9!vL2@mN7$");
  // The name carries an escape byte that a terminal would obey; the table must print U+FFFD in its
  // place. That name then counts as 8 characters, which sets the column width, though it takes 10
  // bytes.
  list.push_back("Shop\x1B[2J", "dave", "Xk3#pQ9!vL2@mN7$");
  list.push_back("Mail", "alice", "correct horse battery staple");
  const Audit a = audit_entries(list);
  const Secret table = audit_table(a, list, false);
  EXPECT_EQ(std::string_view(table),
            "#  name      user   findings\n"
            "1  Bank      bob    short: 7 characters, under 12; weak: 10.8 bits (dictionary word)\n"
            "2  Forum     carol  reused by #3\n"
            "3  Shop\xEF\xBF\xBD[2J  dave   reused by #2\n"
            "3 of 4 entries have findings\n");
  for (const std::string_view p : {"hunter2", "Xk3#pQ9!vL2@mN7$", "correct horse"}) {
    EXPECT_EQ(std::string_view(table).find(p), std::string_view::npos) << p;
  }
  const Secret shown = audit_table(a, list, true);
  EXPECT_NE(std::string_view(shown).find("passphrase"), std::string_view::npos);
  EXPECT_NE(std::string_view(shown).find("hunter2"), std::string_view::npos);
  EXPECT_EQ(std::string_view(shown).find("correct horse"), std::string_view::npos);  // no finding

  EntryList clean;
  clean.push_back("Mail", "alice", "correct horse battery staple");
  EXPECT_EQ(std::string_view(audit_table(audit_entries(clean), clean, true)),
            "no findings in 1 entries\n");
}

TEST(TransferAudit, JsonIsJsonAndHoldsNoPassphraseUnlessAsked) {
  const EntryList list = vault();
  const Audit a = audit_entries(list);
  const Secret text = audit_json(a, list, false);
  const nlohmann::json j = nlohmann::json::parse(std::string_view(text));
  EXPECT_EQ(j["entries"], kVault.size());
  EXPECT_EQ(j["min_length"], 12);
  // Entries without findings are left out, so positions shift: findings[0] is entry 2, findings[1]
  // is entry 3 and findings[7] is entry 10.
  ASSERT_EQ(j["findings"].size(), 9u);  // all but 1 and 6
  const nlohmann::json& bank = j["findings"][0];
  EXPECT_EQ(bank["number"], 2);
  EXPECT_EQ(bank["name"], "Bank");
  EXPECT_EQ(bank["short"], true);
  EXPECT_EQ(bank["weak"], true);
  EXPECT_FALSE(bank.contains("passphrase"));
  EXPECT_EQ(j["findings"][1]["reused_with"], nlohmann::json::array({4}));
  EXPECT_EQ(j["findings"][7]["name_in_passphrase"], "equals");
  for (const Row& r : kVault) {
    // An empty phrase would be found in any text, and entry 10's phrase is also its name, which
    // the output may show.
    if (r.phrase.size() < 5 || r.phrase == r.name) continue;
    EXPECT_EQ(std::string_view(text).find(r.phrase), std::string_view::npos) << r.phrase;
  }
  const nlohmann::json shown = nlohmann::json::parse(std::string_view(audit_json(a, list, true)));
  EXPECT_EQ(shown["findings"][0]["passphrase"], "hunter2");

  EntryList none;
  // An empty list must still give text that parses, as parse throws otherwise.
  EXPECT_EQ(nlohmann::json::parse(
                std::string_view(audit_json(audit_entries(none), none, false)))["findings"]
                .size(),
            0u);
}

}  // namespace
}  // namespace moltenbox
