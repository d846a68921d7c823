#pragma once
// Approval records: an agent process's request for a human answer, and the answer, one JSON file
// per request in the vault directory (".quillborn/approvals/<id>.json") and, when the approval
// bus is configured, in the vault's namespace directory of the bus directory.
//
// Nothing is kept in memory: every call reads the files afresh. Writes replace a file whole
// (unique temporary, fsync, rename; mode 0600), so agent processes never read a partial record;
// directories this module makes get mode 0700. No lock is taken.
//
// Record files are read only as regular files of at most 1 MiB, never through a symlink and
// never blocking (a FIFO is refused). A listing skips a file that is not one, does not parse or
// whose name differs from its inner request id, with one warning line per file on standard
// error; read by id, such a file is an error.
//
// Error texts: "io error: ..." (the system's message), "serialization error: approval decode:
// {reader message}", "serialization error: approval encode: {writer message}", and from
// resolve_request "invalid header: approval request not found: {id}" and
// "invalid header: approval request expired: {id}".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/codec/json.hpp"
#include "core/codec/uuid.hpp"
#include "core/error.hpp"

namespace vault_core::agent::approval {

using codec::Uuid;

// Largest record file read.
inline constexpr std::uint64_t kMaxRecordFileBytes = 1u << 20;

inline constexpr std::string_view kBusDirEnv = "QUILLBORN_APPROVAL_BUS_DIR";
inline constexpr std::string_view kBusNamespaceEnv = "QUILLBORN_APPROVAL_BUS_NAMESPACE";

struct ApprovalRequest {
  Uuid request_id;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;  // from this moment the request is no longer pending
  std::string tool_name;
  std::string operation;
  std::optional<std::string> purpose;
  std::optional<Uuid> agent_id;
  std::optional<Uuid> session_id;

  bool operator==(const ApprovalRequest&) const = default;
};

enum class ApprovalDecisionKind : std::uint8_t { Approved, Denied };

struct ApprovalDecision {
  ApprovalDecisionKind kind = ApprovalDecisionKind::Approved;
  std::string approver;
  std::string channel;
  std::uint64_t decided_at_ms = 0;

  bool operator==(const ApprovalDecision&) const = default;
};

struct ApprovalRecord {
  ApprovalRequest request;
  std::optional<ApprovalDecision> decision;  // none while undecided

  bool operator==(const ApprovalRecord&) const = default;
};

// JSON forms. Every key is written, in declaration order, absent values as null. The pretty form
// (record files) puts one key per line with two blanks of indent per level and no final newline;
// the compact form (replication envelopes) has no white space. Failure: Serialization
// "approval encode: ..." (text that is not UTF-8).
Result<std::string> record_to_pretty_json(const ApprovalRecord& record);
Result<std::string> record_to_compact_json(const ApprovalRecord& record);

// Reads a record: keys in any order, unknown keys ignored; a key given twice, a missing required
// key, a value of the wrong type or a "kind" other than "approved" / "denied" fails with
// Serialization "approval decode: {message}".
Result<ApprovalRecord> record_from_json(const codec::JsonValue& value);
Result<ApprovalRecord> record_from_json(std::string_view text);

// Which copy of one request to keep between the local file and the bus: a decided copy beats an
// undecided one; between two decided copies the existing one wins (a bus file, which agent
// processes can write, never overturns a recorded answer); between two undecided ones the
// incoming one wins unless its created_at_ms is smaller.
const ApprovalRecord& reconcile(const ApprovalRecord& existing, const ApprovalRecord& incoming);

// Which copy to keep between this device's record and one another device sent, the same whichever
// device holds which: a decided copy beats an undecided one; between two decided copies the later
// decided_at_ms wins, and in one millisecond a denial beats an approval; between two undecided
// ones the later created_at_ms wins. Copies still equal on those are ordered by their other
// fields; an equal copy keeps `local`.
const ApprovalRecord& replication_winner(const ApprovalRecord& local, const ApprovalRecord& received);

// "<vault>/.quillborn/approvals/<id>.json".
std::filesystem::path record_path(const std::filesystem::path& vault_dir, const Uuid& request_id);

// The bus copy's path, read from the environment on every call: the trimmed bus directory, the
// namespace (QUILLBORN_APPROVAL_BUS_NAMESPACE trimmed, or when blank the vault id from
// "vault.header"), the file name. None when the bus is off: no or blank bus directory, an
// unreadable header, a namespace that is not one plain path component, or a bus or namespace
// directory that is not owned by this user or is writable by group or others (one warning each).
std::optional<std::filesystem::path> bus_record_path(const std::filesystem::path& vault_dir, const Uuid& request_id);

// None when nothing is at the path; otherwise the record, or an error (also for a file that is
// not a regular file, is too large, or whose name differs from its request id).
Result<std::optional<ApprovalRecord>> read_record_file(const std::filesystem::path& path);
// Creates the missing parent directories (0700) and replaces the file with the pretty form.
Status write_record_file(const std::filesystem::path& path, const ApprovalRecord& record);

// Every "*.json" record of the directory (empty when it does not exist), skipping unusable files
// with their warning. Failure to list the directory: Io.
Result<std::vector<ApprovalRecord>> read_all_records_in_dir(const std::filesystem::path& dir);

// The record of one request from both places, reconciled with the local copy as the existing one.
Result<std::optional<ApprovalRecord>> read_record(const std::filesystem::path& vault_dir, const Uuid& request_id);
// Writes the record locally, then to the bus when it is on; a local failure leaves the bus alone.
// The file name comes from the record's own request id.
Status write_record(const std::filesystem::path& vault_dir, const ApprovalRecord& record);
// Every record of both places, one per request id, reconciled; in no defined order.
Result<std::vector<ApprovalRecord>> read_all_records(const std::filesystem::path& vault_dir);

// Undecided requests with expires_at_ms after the clock's now, oldest created first.
Result<std::vector<ApprovalRequest>> list_pending_requests(const std::filesystem::path& vault_dir,
                                                          const Clock& clock = system_clock());
// Records the user's answer in both places. A request already decided keeps its decision and
// nothing is written (success); an undecided one whose expiry has passed (now >= expires_at_ms)
// is refused.
Status resolve_request(const std::filesystem::path& vault_dir, const Uuid& request_id, bool approved,
                       std::string_view approver, std::string_view channel, const Clock& clock = system_clock());

}  // namespace vault_core::agent::approval
