// The argument records the web UI sends with create_entry, update_entry and generate_password.
#include <string_view>

#include "core/codec/text.hpp"
#include "desktop/commands/args.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_desktop::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vault_core::codec::text_of({data, size});
  const vault_core::codec::JsonLimits limits;
  const Param params[] = {{"entry", Kind::NewEntry}, {"entry", Kind::UpdateEntry}, {"options", Kind::PwgenOptions}};
  for (const Param& p : params) {
    ArgsReader reader("fuzz", text, limits);
    auto arg = reader.read(p);
    if (!arg.ok()) {
      QB_FUZZ_CHECK(arg.error().starts_with("invalid args `"));
      continue;
    }
    // A record that reads is the record its kind names.
    if (p.kind == Kind::NewEntry) QB_FUZZ_CHECK(std::holds_alternative<NewEntry>(arg.value()));
    if (p.kind == Kind::UpdateEntry) QB_FUZZ_CHECK(std::holds_alternative<UpdateEntry>(arg.value()));
    if (p.kind == Kind::PwgenOptions) QB_FUZZ_CHECK(std::holds_alternative<PwgenOptions>(arg.value()));
  }
  return 0;
}
