// The file layouts that import recognises and export writes, as data.
//
// A CSV layout is known by its header line alone: the same columns, in the
// same order, their names compared without regard to ASCII case (the peers
// have changed capitalisation between versions, never their columns). Three
// columns are taken, as the name, the user name and the passphrase of the
// entry; every other column is dropped, never read into another field.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moltenbox {

struct Layout {
  std::string_view id;      // what the user calls it, e.g. on export
  std::string_view source;  // who writes it
  // The header line's fields, comma-separated, as the source writes them.
  // Empty for JSON.
  std::string_view header;
  // The columns taken as the entry's name, user name and passphrase.
  std::string_view name;
  std::string_view user;
  std::string_view passphrase;
  // The name is the host (and port) of the name column, a URL, for a source
  // that has no title column.
  bool name_from_host = false;
  // "column=value,...": values that mean nothing was there (a row type, a
  // flag left off). A dropped field that holds its default is not counted as
  // lost; export writes the defaults.
  std::string_view defaults;
};

// Every CSV layout import recognises, our own first.
[[nodiscard]] std::span<const Layout> csv_layouts() noexcept;

// Our own JSON layout: {"entries":[{"name":…,"user":…,"passphrase":…},…]}.
[[nodiscard]] const Layout& json_layout() noexcept;

// The layout called id (our own is "csv", then "json", then the sources'),
// or nothing.
[[nodiscard]] const Layout* layout_by_id(std::string_view id) noexcept;

// The columns of a CSV layout, in order.
[[nodiscard]] std::vector<std::string_view> columns(const Layout& layout);

// The CSV layout whose header is header, or nothing.
[[nodiscard]] const Layout* layout_of_header(std::span<const std::string> header) noexcept;

// The default of column in layout, or nothing when it has none.
[[nodiscard]] std::optional<std::string_view> default_of(const Layout& layout,
                                                         std::string_view column) noexcept;

// The host of url, with its port: what lies after "scheme://" and any
// "user@" up to the first "/", "?" or "#". A value without "://" is taken
// from its start.
[[nodiscard]] std::string_view host_of(std::string_view url) noexcept;

}  // namespace moltenbox
