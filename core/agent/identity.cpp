/*
 * Reads the agents table into records with opened names, and seals names still stored as plain
 * text while it lists them. The listing makes two passes: the first steps through the whole select
 * and keeps raw rows, the second opens each name under the vault key and the row's associated
 * data, then writes converted names back. Lookup by name runs that same listing, so it costs a
 * full read and can write to the table too.
 */
#include "core/agent/identity.hpp"

#include <algorithm>

#include "core/agent/labels.hpp"
#include "core/codec/text.hpp"
#include "core/codec/unicode.hpp"
#include "core/codec/utf8.hpp"
#include "core/crypto/cipher.hpp"

namespace vault_core::agent::identity {

namespace {

// The reading loop addresses these columns by position, so a change to this list must be matched
// there. Rows with equal created_at come in no fixed order.
constexpr std::string_view kListAgents =
    "SELECT agent_id, name_enc, agent_type, policy_id, created_by, created_at, status FROM agents "
    "ORDER BY created_at DESC";
constexpr std::string_view kUpdateName = "UPDATE agents SET name_enc = ?1 WHERE agent_id = ?2";

// Malformed id text gives the nil UUID instead of failing the listing, so one odd id does not hide
// the other agents.
Uuid uuid_or_nil(const std::string& text) { return Uuid::parse(text).value_or(Uuid{}); }

AgentType type_of(const std::string& t) {
  if (t == "cli") return AgentType::Cli;
  if (t == "socket") return AgentType::Socket;
  if (t == "http") return AgentType::Http;
  return AgentType::Mcp;
}

AgentStatus status_of(const std::string& s) {
  if (s == "suspended") return AgentStatus::Suspended;
  if (s == "revoked") return AgentStatus::Revoked;
  return AgentStatus::Active;
}

// UTF-8 with every ill-formed sequence replaced by one U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  const std::string_view text = codec::text_of(bytes);
  if (codec::is_valid_utf8(text)) return std::string(text);
  std::string out;
  // A single bad byte becomes three, a growth of two, so the 8 spare bytes cover four such
  // replacements before the string has to grow.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // The loop ends because this call moves pos forward on failure as well. The bytes 41 FF 42
    // come out as 41 EF BF BD 42.
    if (codec::unicode::next_code_point(text, pos) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// Carries a row from the first pass to the second. The id is also kept as stored text, because the
// update must match that text exactly and a parsed id may be nil.
struct Row {
  std::string agent_id_text;
  std::optional<std::vector<std::uint8_t>> name_enc;
  AgentIdentity identity;
};

}  // namespace

std::vector<std::uint8_t> agent_name_associated_data(const Uuid& agent_id) {
  std::vector<std::uint8_t> ad(kAgentNameLabel.size() + agent_id.bytes.size());
  std::copy(kAgentNameLabel.begin(), kAgentNameLabel.end(), ad.begin());
  // The label fills bytes 0 to 22 and the id bytes 23 to 38, with no separator between them.
  std::copy(agent_id.bytes.begin(), agent_id.bytes.end(), ad.begin() + static_cast<std::ptrdiff_t>(kAgentNameLabel.size()));
  return ad;
}

Result<std::vector<AgentIdentity>> list_agents(store::VaultDb& db, std::span<const std::uint8_t, 32> vault_key) {
  // All rows are read before any name is converted, so a failing row leaves every row as it was.
  std::vector<Row> rows;
  {
    // The enclosing block ends this statement before the second pass runs updates on the same
    // connection.
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kListAgents));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool more, s.step());
      if (!more) break;
      Row r;
      QB_ASSIGN_OR_RETURN(r.agent_id_text, s.column_text(0));
      QB_ASSIGN_OR_RETURN(r.name_enc, s.column_opt_blob(1));
      QB_ASSIGN_OR_RETURN(const std::string type, s.column_text(2));
      QB_ASSIGN_OR_RETURN(const std::string policy, s.column_text(3));
      QB_ASSIGN_OR_RETURN(const std::string creator, s.column_text(4));
      QB_ASSIGN_OR_RETURN(r.identity.created_at, s.column_i64(5));
      QB_ASSIGN_OR_RETURN(const std::string status, s.column_text(6));
      r.identity.agent_id = uuid_or_nil(r.agent_id_text);
      r.identity.agent_type = type_of(type);
      r.identity.policy_id = uuid_or_nil(policy);
      r.identity.created_by = uuid_or_nil(creator);
      r.identity.status = status_of(status);
      rows.push_back(std::move(r));
    }
  }

  std::vector<AgentIdentity> out;
  out.reserve(rows.size());
  for (Row& r : rows) {
    if (r.name_enc) {
      // Binding the name to its row's id makes a sealed name copied from another agent fail to
      // open here.
      const std::vector<std::uint8_t> ad = agent_name_associated_data(r.identity.agent_id);
      Result<platform::SecureBytes> opened = crypto::cipher::decrypt(vault_key, *r.name_enc, ad);
      if (opened.ok()) {
        r.identity.name = lossy_utf8(opened->bytes());
      } else if (r.name_enc->size() < crypto::cipher::kOverheadBytes || codec::is_valid_utf8(*r.name_enc)) {
        // Too short to be sealed, or text (sealed bytes practically never are): an older writer's
        // plain name. Anything else may be a name sealed for another row and must not be lost.
        r.identity.name = lossy_utf8(*r.name_enc);
        // The text being sealed is the repaired name, so the next listing decrypts exactly what
        // this one returns. A failed encryption still leaves the name listed.
        Result<std::vector<std::uint8_t>> sealed = crypto::cipher::encrypt(vault_key, codec::bytes_of(r.identity.name), ad);
        if (sealed.ok()) {
          Result<store::Statement> update = db.prepare_cached(kUpdateName);
          // The chain stops at the first failure, so nothing is bound on a statement that was not
          // prepared, nor executed with a parameter unbound.
          if (update.ok() && update->bind_blob(1, *sealed).ok() && update->bind_text(2, r.agent_id_text).ok()) {
            (void)update->execute();  // a failure is retried at the next listing
          }
        }
      }
    }
    out.push_back(std::move(r.identity));
  }
  return out;
}

Result<std::optional<AgentIdentity>> get_agent_by_name(store::VaultDb& db, std::span<const std::uint8_t, 32> vault_key,
                                                       std::string_view name) {
  QB_ASSIGN_OR_RETURN(std::vector<AgentIdentity> agents, list_agents(db, vault_key));
  const std::string wanted = codec::unicode::to_lower<std::string>(name);
  for (AgentIdentity& a : agents) {
    // The first match is the newest because the listing is ordered that way. An empty wanted name
    // matches an agent whose name is NULL or could not be opened.
    if (codec::unicode::to_lower<std::string>(a.name) == wanted) return std::optional<AgentIdentity>(std::move(a));
  }
  return std::optional<AgentIdentity>();
}

}  // namespace vault_core::agent::identity
