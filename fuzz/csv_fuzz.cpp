// CSV import: every dialect on the same input. What imports is non-empty UTF-8 under the vault's
// keys, trimmed except passwords; generic entries survive serialize and a second import unchanged.
#include <set>
#include <string>
#include <string_view>

#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/codec/white_space.hpp"
#include "core/tools/port/port.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

namespace {

// The complete set of field names an importer may produce; a column passed through under its own
// header would fail the check.
const std::set<std::string_view> kKeys = {"title", "username", "password", "url",
                                          "notes", "totp_secret", "category", "tags"};

// A password of " ab " passes with its spaces kept, while the same username aborts. A value of
// white space alone aborts for both.
void check_entries(const port::ParseOutcome& o) {
  for (const auto& e : o.entries) {
    QB_FUZZ_CHECK(!e.fields.empty());
    for (const auto& [k, v] : e.fields) {
      const std::string_view text = codec::text_of(v);
      QB_FUZZ_CHECK(kKeys.count(k) == 1);
      QB_FUZZ_CHECK(codec::is_valid_utf8(text));
      QB_FUZZ_CHECK(!codec::trim_white_space(text).empty());
      if (k != "password") QB_FUZZ_CHECK(codec::trim_white_space(text) == text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = codec::text_of({data, size});
  // These three dialects may refuse the text; their entries are checked but not written back.
  for (auto f : {port::PortFormat::BitwardenCsv, port::PortFormat::KeepassCsv, port::PortFormat::OnepasswordCsv}) {
    auto o = port::parse(f, text);
    if (o.ok()) check_entries(*o);
  }
  auto o = port::parse(port::PortFormat::GenericCsv, text);
  if (!o.ok()) return 0;
  check_entries(*o);
  std::vector<port::PortFields> rows;
  for (const auto& e : o->entries) rows.push_back(e.fields);
  auto out = port::generic::serialize(rows);
  QB_FUZZ_CHECK(out.ok());
  auto again = port::parse(port::PortFormat::GenericCsv, codec::text_of(out->bytes()));
  // Rows the first import rejected are not in entries, so the second import must report no errors.
  // Equal sizes are checked first, which keeps the index below in range for both lists.
  QB_FUZZ_CHECK(again.ok() && again->errors.empty() && again->entries.size() == o->entries.size());
  for (std::size_t i = 0; i < o->entries.size(); ++i) QB_FUZZ_CHECK(again->entries[i].fields == o->entries[i].fields);
  return 0;
}
