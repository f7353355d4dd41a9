#include "transfer/layouts.hpp"

#include <array>
#include <cstddef>

namespace moltenbox {
namespace {

// Each row is written from the layout as its source documents it or as its
// export writes it; the comment says where our knowledge is thinner.
constexpr std::array<Layout, 12> kCsvLayouts = {{
    // Ours: the vault's three fields and nothing else.
    {"csv", "MOLTENBOX", "name,user,passphrase", "name", "user", "passphrase", false, ""},
    // Chromium's password export (chrome://password-manager/settings), also
    // Edge's; recent versions add the note column.
    {"chrome", "Chrome, Chromium, Edge", "name,url,username,password", "name", "username",
     "password", false, ""},
    {"chrome-note", "Chrome, Chromium, Edge", "name,url,username,password,note", "name", "username",
     "password", false, ""},
    // Firefox (about:logins, Export Logins) has no title: its logins are
    // known by their origin, and its own list shows them by host. That host
    // is the one name the file gives; taking it is reading the url column,
    // not guessing a field that is absent. Without it, every Firefox row
    // would stop the import for its empty name.
    {"firefox", "Firefox",
     "url,username,password,httpRealm,formActionOrigin,guid,timeCreated,timeLastUsed,"
     "timePasswordChanged",
     "url", "username", "password", true, ""},
    // Bitwarden's CSV export of a personal vault, then of an organisation.
    {"bitwarden", "Bitwarden",
     "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
     "login_totp",
     "name", "login_username", "login_password", false, "type=login,reprompt=0"},
    {"bitwarden-org", "Bitwarden (organisation)",
     "collections,type,name,notes,fields,reprompt,login_uri,login_username,login_password,"
     "login_totp",
     "name", "login_username", "login_password", false, "type=login,reprompt=0"},
    // KeePassXC 2.7 and later, then 2.6 and earlier (no TOTP, icon or
    // times).
    {"keepassxc", "KeePassXC",
     "Group,Title,Username,Password,URL,Notes,TOTP,Icon,Last Modified,Created", "Title", "Username",
     "Password", false, "Icon=0"},
    {"keepassxc-2.6", "KeePassXC 2.6", "Group,Title,Username,Password,URL,Notes", "Title",
     "Username", "Password", false, ""},
    // 1Password 8's CSV export. Older versions let the user choose the
    // columns and leave the header out, so they cannot be recognised; the
    // spelling of the flags' "false" is our reading of its exports.
    {"1password", "1Password 8", "Title,Url,Username,Password,OTPAuth,Favorite,Archived,Tags,Notes",
     "Title", "Username", "Password", false, "Favorite=false,Archived=false"},
    // LastPass, with the TOTP column of recent exports, then without it.
    {"lastpass", "LastPass", "url,username,password,totp,extra,name,grouping,fav", "name",
     "username", "password", false, "fav=0"},
    {"lastpass-old", "LastPass (before TOTP)", "url,username,password,extra,name,grouping,fav",
     "name", "username", "password", false, "fav=0"},
    // Safari (File, Export, Passwords) and the Passwords app on macOS.
    {"safari", "Safari, Apple Passwords", "Title,URL,Username,Password,Notes,OTPAuth", "Title",
     "Username", "Password", false, ""},
}};

constexpr Layout kJsonLayout = {"json", "MOLTENBOX", "", "name", "user", "passphrase", false, ""};

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_ascii_case_blind(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Calls f(piece) for each comma-separated piece of list; stops when f
// returns true, and returns whether it did.
template <class F>
bool any_piece(std::string_view list, F&& f) {
  if (list.empty()) return false;
  for (std::size_t at = 0;;) {
    const std::size_t comma = list.find(',', at);
    const std::string_view piece =
        list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (f(piece)) return true;
    if (comma == std::string_view::npos) return false;
    at = comma + 1;
  }
}

}  // namespace

std::span<const Layout> csv_layouts() noexcept { return kCsvLayouts; }

const Layout& json_layout() noexcept { return kJsonLayout; }

const Layout* layout_by_id(std::string_view id) noexcept {
  if (id == kJsonLayout.id) return &kJsonLayout;
  for (const Layout& l : kCsvLayouts) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

std::vector<std::string_view> columns(const Layout& layout) {
  std::vector<std::string_view> out;
  any_piece(layout.header, [&](std::string_view c) {
    out.push_back(c);
    return false;
  });
  return out;
}

const Layout* layout_of_header(std::span<const std::string> header) noexcept {
  for (const Layout& l : kCsvLayouts) {
    std::size_t i = 0;
    const bool differs = any_piece(l.header, [&](std::string_view c) {
      return i >= header.size() || !same_ascii_case_blind(c, header[i++]);
    });
    if (!differs && i == header.size()) return &l;
  }
  return nullptr;
}

std::optional<std::string_view> default_of(const Layout& layout, std::string_view column) noexcept {
  std::optional<std::string_view> found;
  any_piece(layout.defaults, [&](std::string_view pair) {
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != column) return false;
    found = pair.substr(eq + 1);
    return true;
  });
  return found;
}

std::string_view host_of(std::string_view url) noexcept {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  const std::size_t at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  return url;
}

}  // namespace moltenbox
