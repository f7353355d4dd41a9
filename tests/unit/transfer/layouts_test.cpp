// The host that names a Firefox login: what its own list shows for the URL.
#include "transfer/layouts.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace moltenbox {
namespace {

TEST(HostOf, TheHostAndPortOfEachKindOfUrl) {
  struct Case {
    std::string_view url;
    std::string_view host;
  } const cases[] = {
      {"https://example.com", "example.com"},
      {"https://example.com/login?next=/", "example.com"},
      {"https://example.com:8443/x", "example.com:8443"},
      {"https://example.com?q=1", "example.com"},
      {"https://example.com#top", "example.com"},
      // User info goes, also when the path holds an "@".
      {"https://alice:pw@example.com/", "example.com"},
      {"https://example.com/a@b", "example.com"},
      {"https://alice@work.example@example.com/", "example.com"},
      {"ftp://alice@files.example.org:21", "files.example.org:21"},
      {"https://[::1]:8080/path", "[::1]:8080"},
      {"http://[2001:db8::7]/", "[2001:db8::7]"},
      // Names as written, never converted between Unicode and Punycode.
      {"https://bücher.example/", "bücher.example"},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      // Without a scheme the value is taken from its start.
      {"example.com/path", "example.com"},
      {"localhost:3000", "localhost:3000"},
      {"android://hash@com.example.app/", "com.example.app"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(host_of(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace moltenbox
