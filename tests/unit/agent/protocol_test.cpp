/*
 * Checks the agent's messages by encoding them, cutting the frames apart and decoding the payloads
 * again. A frame is a header with the payload's length, low byte first, and then the payload,
 * which begins with a version byte and a kind byte. next_frame() only finds where a frame ends,
 * and decode_request() and decode_reply() judge what is in it. The last test covers the text form
 * of durations, which uses no frames.
 */
#include "agent/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace moltenbox {
namespace {

using Request = AgentRequest;
using Reply = AgentReply;

// The eight bytes of dev all differ, as do the numbers in account, so a lost or swapped one shows
// up in a comparison. The verifier is absent, which covers the other value of present.
ResIdentity some_res() {
  ResIdentity r;
  r.dev = 0x0102030405060708ULL;
  r.ino = 42;
  r.account = {true, 1, 2, 68, 1700000000, 123456789, 1700000001, 987654321};
  r.verifier = {false, 0, 0, 0, 0, 0, 0, 0};
  return r;
}

// The res is set for every kind, even for those that do not send it, so the round trip can show
// that it stays out of the frame. The password is 11 bytes long, 9 for "pass word" and 2 for the
// last letter; MalformedFieldsAreNoMessage counts on that length.
Request request(Request::Kind kind) {
  Request r;
  r.kind = kind;
  r.res = some_res();
  if (kind == Request::Kind::unlock) {
    r.longest_s = 7200;
    r.idle_s = 600;
    r.password = Secret("pass word\xC3\xA9");
  }
  return r;
}

// A frame's payload, without the header.
std::string_view payload(const Secret& frame) {
  // The view points into frame, so the Secret must outlive it.
  return std::string_view(frame).substr(kFrameHeader);
}

TEST(AgentProtocol, EveryRequestComesBackAsItWent) {
  for (const auto kind : {Request::Kind::unlock, Request::Kind::get, Request::Kind::lock,
                          Request::Kind::lock_all, Request::Kind::status}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Request sent = request(kind);
    const Secret frame = encode_request(sent);
    const Frame f = next_frame(frame);
    ASSERT_EQ(f.status, Frame::Status::whole);
    // The size counts the header too; it is the distance to the next frame.
    EXPECT_EQ(f.size, frame.size());
    const std::optional<Request> got = decode_request(f.payload);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, kind);
    if (kind == Request::Kind::unlock || kind == Request::Kind::get) {
      EXPECT_EQ(got->res, sent.res);
    } else if (kind == Request::Kind::lock) {
      // A lock needs to say only which res is meant, so the state of its account files is not
      // compared.
      EXPECT_TRUE(got->res.same_res(sent.res));
    }
    EXPECT_EQ(got->longest_s, sent.longest_s);
    EXPECT_EQ(got->idle_s, sent.idle_s);
    EXPECT_EQ(got->password, sent.password);
    // Whatever a kind does not carry does not travel.
    EXPECT_EQ(encode_request(*got), frame);
  }
}

TEST(AgentProtocol, EveryReplyComesBackAsItWent) {
  std::vector<Reply> replies(5);
  replies[0].kind = Reply::Kind::ok;
  replies[0].count = 3;
  replies[1].kind = Reply::Kind::password;
  // A password of exactly kMaxPassword bytes is still allowed.
  replies[1].password = Secret(std::string(kMaxPassword, 'x'));
  replies[2].kind = Reply::Kind::none;
  replies[3].kind = Reply::Kind::refused;
  replies[4].kind = Reply::Kind::status;
  replies[4].pid = 4321;
  replies[4].entries = 2;
  for (const Reply& sent : replies) {
    SCOPED_TRACE(static_cast<int>(sent.kind));
    const Secret frame = encode_reply(sent);
    const Frame f = next_frame(frame);
    ASSERT_EQ(f.status, Frame::Status::whole);
    const std::optional<Reply> got = decode_reply(f.payload);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, sent.kind);
    // Fields a kind does not use keep their defaults in sent, so these comparisons also show that
    // decoding leaves them alone.
    EXPECT_EQ(got->count, sent.count);
    EXPECT_EQ(got->password, sent.password);
    EXPECT_EQ(got->pid, sent.pid);
    EXPECT_EQ(got->entries, sent.entries);
  }
}

// Every prefix of a message, and the message with a byte more, is no
// message: lengths are checked before anything is taken.
TEST(AgentProtocol, ATruncatedOrLongerPayloadIsNoMessage) {
  for (const auto kind : {Request::Kind::unlock, Request::Kind::get, Request::Kind::lock,
                          Request::Kind::lock_all, Request::Kind::status}) {
    const Secret frame = encode_request(request(kind));
    const std::string_view p = payload(frame);
    // Starts at 0, so the empty payload is covered as well.
    for (std::size_t n = 0; n < p.size(); ++n) {
      EXPECT_FALSE(decode_request(p.substr(0, n))) << static_cast<int>(kind) << " cut at " << n;
    }
    EXPECT_FALSE(decode_request(std::string(p) + '\0')) << static_cast<int>(kind);
  }
  Reply r;
  r.kind = Reply::Kind::password;
  r.password = Secret("secret");
  const Secret frame = encode_reply(r);
  const std::string_view p = payload(frame);
  for (std::size_t n = 0; n < p.size(); ++n) EXPECT_FALSE(decode_reply(p.substr(0, n))) << n;
  EXPECT_FALSE(decode_reply(std::string(p) + 'x'));
}

TEST(AgentProtocol, MalformedFieldsAreNoMessage) {
  const Secret unlock = encode_request(request(Request::Kind::unlock));
  const std::string good(payload(unlock));
  // The password's length field stands 4 bytes before its bytes.
  const std::size_t password_length_at = good.size() - 4 - 11;
  struct Case {
    std::string_view what;
    // An offset into the payload. As many bytes are replaced as are put in, so the total length
    // stays right and only the value is wrong.
    std::size_t at;
    std::string bytes;
  };
  // Offset 18 skips the version, the kind and the 8 bytes each of dev and ino, and lands on the
  // account's present byte. Length 0x0C is 12, one more than the 11 bytes left. The explicit sizes
  // keep zero bytes that would otherwise end the literal.
  const Case cases[] = {
      {"another version", 0, std::string(1, '\x02')},
      {"kind 0", 1, std::string(1, '\x00')},
      {"kind 6", 1, std::string(1, '\x06')},
      {"present is neither 0 nor 1", 2 + 16, std::string(1, '\x02')},
      {"an empty password", password_length_at, std::string("\0\0\0\0", 4)},
      {"a password longer than the bytes left", password_length_at, std::string("\x0C\0\0\0", 4)},
      {"a password over the bound", password_length_at, std::string("\x01\x00\x10\x00", 4)},
  };
  // The untouched payload must decode, or the refusals below would prove nothing.
  ASSERT_TRUE(decode_request(good));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    bad.replace(c.at, c.bytes.size(), c.bytes);
    EXPECT_FALSE(decode_request(bad));
  }
  // A reply of another version, or of no kind, is none either.
  Reply status;
  status.kind = Reply::Kind::status;
  std::string reply(payload(encode_reply(status)));
  reply[0] = '\x02';
  EXPECT_FALSE(decode_reply(reply));
  EXPECT_FALSE(decode_reply(std::string("\x01\x09", 2)));
}

TEST(AgentProtocol, FramesAreTakenWholeAndBounded) {
  const Secret a = encode_request(request(Request::Kind::get));
  const Secret b = encode_request(request(Request::Kind::status));
  // Two frames back to back, as a stream may deliver them.
  const std::string both = std::string(a) + std::string(b);
  // Even no bytes at all, or a piece of the header, means waiting for more and is no error.
  for (std::size_t n = 0; n < a.size(); ++n) {
    EXPECT_EQ(next_frame(std::string_view(both).substr(0, n)).status, Frame::Status::partial) << n;
  }
  const Frame first = next_frame(both);
  ASSERT_EQ(first.status, Frame::Status::whole);
  EXPECT_EQ(first.size, a.size());
  const Frame second = next_frame(std::string_view(both).substr(first.size));
  ASSERT_EQ(second.status, Frame::Status::whole);
  EXPECT_EQ(decode_request(second.payload)->kind, Request::Kind::status);
  // A header that announces more than the bound is refused before any of
  // it is read; the bound itself is taken.
  std::string header(4, '\0');
  const std::size_t over = kMaxPayload + 1;
  for (std::size_t i = 0; i < 4; ++i) header[i] = static_cast<char>((over >> (8 * i)) & 0xFF);
  EXPECT_EQ(next_frame(header).status, Frame::Status::too_long);
  // Turns kMaxPayload + 1 into kMaxPayload by changing the low byte alone, which works as long as
  // adding 1 does not carry into the next byte. The length is then accepted, and the frame is
  // partial because no payload follows.
  header[0] = static_cast<char>(kMaxPayload & 0xFF);
  EXPECT_EQ(next_frame(header).status, Frame::Status::partial);
  EXPECT_EQ(next_frame(std::string("\xFF\xFF\xFF\xFF", 4)).status, Frame::Status::too_long);
}

TEST(AgentProtocol, Durations) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> seconds;
  };
  // A number without a unit means seconds. The longest time is 24 hours, and 1440m is the same
  // 86,400 seconds; one second more is refused, as are spaces, signs, fractions and capital units.
  const Case cases[] = {
      {"90s", 90},      {"10m", 600},
      {"2h", 7200},     {"90", 90},
      {"1s", 1},        {"24h", 86400},
      {"1440m", 86400}, {"0s", {}},  // nothing to hold
      {"25h", {}},                   // beyond the longest
      {"86401", {}},                 // the same in seconds
      {"", {}},         {"s", {}},
      {"1.5h", {}},     {"-1s", {}},
      {"+5s", {}},      {"10M", {}},
      {" 10m", {}},     {"10m ", {}},
      {"1d", {}},       {"99999999999999999999s", {}},  // past 64 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_duration(c.text), c.seconds) << c.text;
  }
  // Parts that are zero are left out: 3661 is 3600 + 60 + 1 and shows three parts, while 7200
  // shows only hours.
  EXPECT_EQ(duration_text(7200), "2h");
  EXPECT_EQ(duration_text(600), "10m");
  EXPECT_EQ(duration_text(90), "1m30s");
  EXPECT_EQ(duration_text(3661), "1h1m1s");
  EXPECT_EQ(duration_text(1), "1s");
}

}  // namespace
}  // namespace moltenbox
