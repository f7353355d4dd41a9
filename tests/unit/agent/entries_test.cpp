/*
 * Drives AgentEntries with made-up identities and a clock passed in as an argument, so expiry is
 * tested without waiting and no account file is touched. The helpers build requests, handle()
 * answers them, and size(), next_due() and expire() show what is still held. Times given to
 * handle() and expire() are in milliseconds, while the limits inside an unlock request are in
 * seconds.
 */
#include "agent/entries.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace moltenbox {
namespace {

using Kind = AgentRequest::Kind;

// The same number gives an equal identity again, so a test can find its entry later; res(1) has
// files with inodes 101 and 201.
ResIdentity res(std::uint64_t ino) {
  ResIdentity r;
  r.dev = 7;
  r.ino = ino;
  r.account = {true, 7, 100 + ino, 12, 1000, 1, 1000, 2};
  r.verifier = {true, 7, 200 + ino, 97, 1000, 3, 1000, 4};
  return r;
}

// The default limits lie far beyond the few milliseconds most tests let pass, so an entry there
// goes for another reason than its age.
AgentRequest unlock(const ResIdentity& r, std::string_view password, std::uint32_t longest = 7200,
                    std::uint32_t idle = 600) {
  AgentRequest q;
  q.kind = Kind::unlock;
  q.res = r;
  q.password = Secret(password);
  q.longest_s = longest;
  q.idle_s = idle;
  return q;
}

AgentRequest ask(Kind kind, const ResIdentity& r = {}) {
  AgentRequest q;
  q.kind = kind;
  q.res = r;
  return q;
}

// The password get gives at now, or "" for none.
std::string get(AgentEntries& e, const ResIdentity& r, std::int64_t now) {
  // This counts as a use: it restarts the idle time, and a changed identity drops the entry, so
  // the order of calls in a test matters.
  const AgentReply reply = e.handle(ask(Kind::get, r), now, 1);
  if (reply.kind == AgentReply::Kind::none) return "";
  EXPECT_EQ(reply.kind, AgentReply::Kind::password);
  return reply.password;
}

TEST(AgentEntries, APasswordIsHandedOutPerResAndReplacedByTheNextUnlock) {
  AgentEntries e;
  EXPECT_EQ(e.handle(unlock(res(1), "one"), 0, 1).kind, AgentReply::Kind::ok);
  EXPECT_EQ(e.handle(unlock(res(2), "two"), 0, 1).kind, AgentReply::Kind::ok);
  EXPECT_EQ(get(e, res(1), 10), "one");
  EXPECT_EQ(get(e, res(2), 10), "two");
  EXPECT_EQ(get(e, res(3), 10), "");
  // The inode number alone does not name a res: the same one on another device finds nothing.
  ResIdentity other_device = res(1);
  other_device.dev = 8;
  EXPECT_EQ(get(e, other_device, 10), "");
  EXPECT_EQ(e.handle(unlock(res(1), "uno"), 20, 1).kind, AgentReply::Kind::ok);
  EXPECT_EQ(get(e, res(1), 30), "uno");
  EXPECT_EQ(e.size(), 2U);
  const AgentReply status = e.handle(ask(Kind::status), 30, 4321);
  EXPECT_EQ(status.kind, AgentReply::Kind::status);
  EXPECT_EQ(status.pid, 4321U);
  EXPECT_EQ(status.entries, 2U);
}

// Any change of either account file, or a verifier that appears or goes,
// is an account the password was not checked against: the entry goes.
TEST(AgentEntries, AChangedAccountDropsTheEntry) {
  // The unary plus turns each lambda into a plain function pointer; without it each has its own
  // type and the list's type cannot be deduced.
  const auto changes = {
      +[](ResIdentity& r) { r.account.ino += 1; },   // renamed over: passwd, restore
      +[](ResIdentity& r) { r.account.size += 1; },  // written in place
      +[](ResIdentity& r) { r.account.mtime_nsec += 1; },
      +[](ResIdentity& r) { r.account.ctime_sec += 1; },  // written, times put back
      +[](ResIdentity& r) { r.verifier.ino += 1; },
      +[](ResIdentity& r) { r.verifier.mtime_sec += 1; },
      +[](ResIdentity& r) { r.verifier.present = false; },
      +[](ResIdentity& r) { r.account.dev += 1; },
  };
  int n = 0;
  for (const auto change : changes) {
    SCOPED_TRACE(n++);
    AgentEntries e;
    ASSERT_EQ(e.handle(unlock(res(1), "pw"), 0, 1).kind, AgentReply::Kind::ok);
    ResIdentity changed = res(1);
    change(changed);
    EXPECT_EQ(get(e, changed, 1), "");
    // Gone, not merely withheld: the old files do not bring it back.
    EXPECT_EQ(get(e, res(1), 2), "");
    EXPECT_EQ(e.size(), 0U);
  }
}

TEST(AgentEntries, AnEntryGoesWhenUnusedForItsIdleTimeOrAtItsLongest) {
  AgentEntries e;
  ASSERT_EQ(e.handle(unlock(res(1), "pw", 30, 10), 0, 1).kind, AgentReply::Kind::ok);
  EXPECT_EQ(e.next_due(), 10'000);
  // One millisecond before the due time is still in time, and the next due time becomes 9,999 +
  // 10,000 = 19,999.
  EXPECT_EQ(get(e, res(1), 9'999), "pw");  // each use starts the idle time again
  EXPECT_EQ(e.next_due(), 19'999);
  EXPECT_EQ(get(e, res(1), 19'998), "pw");
  EXPECT_EQ(get(e, res(1), 29'000), "pw");
  // The idle time alone would allow 29,000 + 10,000 = 39,000, so the earlier limit of 30 s from
  // the unlock wins.
  EXPECT_EQ(e.next_due(), 30'000);  // the longest time, however much it is used
  EXPECT_EQ(get(e, res(1), 30'000), "");
  EXPECT_FALSE(e.next_due());

  ASSERT_EQ(e.handle(unlock(res(2), "pw", 30, 10), 0, 1).kind, AgentReply::Kind::ok);
  // Unlike a get, expire() does not restart the idle time, so the entry still goes at 10,000.
  e.expire(9'999);
  EXPECT_EQ(e.size(), 1U);
  e.expire(10'000);
  EXPECT_EQ(e.size(), 0U);
}

TEST(AgentEntries, LockForgetsOneResAndLockAllEveryOne) {
  AgentEntries e;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(e.handle(unlock(res(i), "pw"), 0, 1).kind, AgentReply::Kind::ok);
  }
  AgentReply r = e.handle(ask(Kind::lock, res(2)), 1, 1);
  EXPECT_EQ(r.kind, AgentReply::Kind::ok);
  EXPECT_EQ(r.count, 1U);
  EXPECT_EQ(get(e, res(2), 2), "");
  EXPECT_EQ(get(e, res(1), 2), "pw");
  r = e.handle(ask(Kind::lock, res(2)), 3, 1);
  EXPECT_EQ(r.count, 0U);
  r = e.handle(ask(Kind::lock_all), 4, 1);
  EXPECT_EQ(r.kind, AgentReply::Kind::ok);
  EXPECT_EQ(r.count, 2U);
  EXPECT_EQ(e.size(), 0U);
}

TEST(AgentEntries, UnlocksBeyondTheBoundOrWithoutATimeAreRefused) {
  AgentEntries e;
  for (std::uint64_t i = 0; i < AgentEntries::kMaxEntries; ++i) {
    ASSERT_EQ(e.handle(unlock(res(i), "pw"), 0, 1).kind, AgentReply::Kind::ok);
  }
  // This is a new res only while kMaxEntries is at most 1000; res(5) below must be among those
  // held.
  EXPECT_EQ(e.handle(unlock(res(1000), "pw"), 0, 1).kind, AgentReply::Kind::refused);
  // One already held may still be replaced.
  EXPECT_EQ(e.handle(unlock(res(5), "new"), 0, 1).kind, AgentReply::Kind::ok);
  EXPECT_EQ(get(e, res(5), 1), "new");
  AgentEntries f;
  // A zero in either limit refuses the unlock, and nothing is stored.
  EXPECT_EQ(f.handle(unlock(res(1), "pw", 0, 600), 0, 1).kind, AgentReply::Kind::refused);
  EXPECT_EQ(f.handle(unlock(res(1), "pw", 600, 0), 0, 1).kind, AgentReply::Kind::refused);
  EXPECT_EQ(f.size(), 0U);
}

}  // namespace
}  // namespace moltenbox
