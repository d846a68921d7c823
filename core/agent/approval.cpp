/*
 * Stores an agent's request for a human answer, and that answer, as one JSON file per request, and
 * merges the vault's copy with the one on an optional shared bus directory. A read goes through a
 * bounded file read, the JSON reader and a check of the file name against the inner id; a write
 * makes the directories, then replaces the file. The bus location is worked out afresh from the
 * environment each time, and a bus that is off leaves only the local copy in play. Answering reads
 * the merged record, adds the decision and writes it to both places.
 */
#include "core/agent/approval.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <compare>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <tuple>

#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/codec/white_space.hpp"
#include "core/fs.hpp"
#include "core/vault/header.hpp"

namespace vault_core::agent::approval {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Two levels in one literal: the first write makes both ".quillborn" and "approvals" below the
// vault directory if they are missing.
constexpr std::string_view kApprovalsDir = ".quillborn/approvals";
constexpr std::string_view kExtension = ".json";

// One line per distinct problem for the life of the process: the UI lists every 3 s, and a
// broken file or a bad bus directory would otherwise repeat its warning at every poll.
void warn_once(const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    // The insert under the lock decides which caller prints, so two threads with the same line
    // give one warning. The output runs after the lock is released, so a slow stderr does not keep
    // the mutex held.
    const std::lock_guard<std::mutex> lock(mu);
    if (!seen.insert(line).second) return;
  }
  const std::string out = "warning: " + line + "\n";
  std::fputs(out.c_str(), stderr);
}

VaultError decode_error(const std::string& message) { return VaultError::serialization("approval decode: " + message); }

ordered_json uuid_or_null(const std::optional<Uuid>& id) {
  return id ? ordered_json(id->to_string()) : ordered_json(nullptr);
}

// Keys come out in the order they are assigned here, since ordered_json keeps insertion order;
// moving a line changes the written form. Absent values are written as null, and record_from_json
// reads a null decision back as undecided.
ordered_json to_json(const ApprovalRecord& r) {
  ordered_json req = ordered_json::object();
  req["request_id"] = r.request.request_id.to_string();
  req["created_at_ms"] = r.request.created_at_ms;
  req["expires_at_ms"] = r.request.expires_at_ms;
  req["tool_name"] = r.request.tool_name;
  req["operation"] = r.request.operation;
  req["purpose"] = r.request.purpose ? ordered_json(*r.request.purpose) : ordered_json(nullptr);
  req["agent_id"] = uuid_or_null(r.request.agent_id);
  req["session_id"] = uuid_or_null(r.request.session_id);
  ordered_json out = ordered_json::object();
  out["request"] = std::move(req);
  if (r.decision) {
    ordered_json d = ordered_json::object();
    d["kind"] = r.decision->kind == ApprovalDecisionKind::Approved ? "approved" : "denied";
    d["approver"] = r.decision->approver;
    d["channel"] = r.decision->channel;
    d["decided_at_ms"] = r.decision->decided_at_ms;
    out["decision"] = std::move(d);
  } else {
    out["decision"] = nullptr;
  }
  return out;
}

Result<std::string> dump(const ApprovalRecord& r, int indent) {
  try {
    // The library's dump throws on a string that is not valid UTF-8; the catch turns that into an
    // error Result. An indent of 2 gives the multi-line form, -1 a single line.
    return to_json(r).dump(indent);
  } catch (const std::exception& e) {
    return VaultError::serialization(std::string("approval encode: ") + e.what());
  }
}

Result<ApprovalRequest> request_from_json(const codec::JsonValue& v) {
  codec::JsonRecord rec(v, "struct ApprovalRequest");
  ApprovalRequest out;
  out.request_id = rec.required_uuid("request_id");
  out.created_at_ms = rec.required_u64("created_at_ms");
  out.expires_at_ms = rec.required_u64("expires_at_ms");
  out.tool_name = rec.required_str("tool_name");
  out.operation = rec.required_str("operation");
  out.purpose = rec.optional_str("purpose");
  out.agent_id = rec.optional_uuid("agent_id");
  out.session_id = rec.optional_uuid("session_id");
  // The reads above report nothing themselves: a missing or mistyped field shows only here, so out
  // must not be used before finish() has succeeded.
  if (Status s = rec.finish(); !s.ok()) return decode_error(s.error().text());
  return out;
}

Result<ApprovalDecision> decision_from_json(const codec::JsonValue& v) {
  codec::JsonRecord rec(v, "struct ApprovalDecision");
  ApprovalDecision out;
  const std::string kind = rec.required_str("kind");
  out.approver = rec.required_str("approver");
  out.channel = rec.required_str("channel");
  out.decided_at_ms = rec.required_u64("decided_at_ms");
  if (Status s = rec.finish(); !s.ok()) return decode_error(s.error().text());
  // The kind is compared after finish(), so a decision without a kind gets the reader's message
  // and not "unknown variant" with an empty name. The match is exact: "Approved" is refused.
  if (kind == "approved") {
    out.kind = ApprovalDecisionKind::Approved;
  } else if (kind == "denied") {
    out.kind = ApprovalDecisionKind::Denied;
  } else {
    return decode_error("unknown variant `" + kind + "`, expected `approved` or `denied`");
  }
  return out;
}

// Makes dir and its missing ancestors; the ones made here get exactly 0700, whatever the umask.
Status make_dirs_0700(const stdfs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a symlink to a directory counts as present. A directory that already
  // exists keeps the mode it has.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return VaultError::io(ENOTDIR);
  }
  // Ancestors come first, because mkdir makes one level only. For "/v/.quillborn/approvals" with
  // just "/v" present, the call recurses to "/v/.quillborn", which finds "/v" and is made, and
  // then the last level follows. The comparison with dir ends the climb at the root, whose parent
  // path is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) QB_TRY(make_dirs_0700(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Another process may create the directory between the stat and the mkdir; that counts as
    // success, and the mode is left to its maker.
    if (errno == EEXIST) return {};
    return VaultError::io(errno);
  }
  // mkdir's mode is cut down by the umask (a umask of 0277 would leave 0500), so the mode is set
  // again explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) return VaultError::io(errno);
  return {};
}

// The bytes of a regular file of at most kMaxRecordFileBytes, opened without following a symlink
// and without blocking on a FIFO or device.
Result<std::vector<std::uint8_t>> read_regular_file(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return VaultError::io(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks look at the open descriptor and not at the path, so they hold for the very file
  // that is read below even if the name is replaced meanwhile. O_NONBLOCK lets the open return on
  // a FIFO, which is then refused here as not regular.
  if (::fstat(fd, &st) != 0) return VaultError::io(errno);
  if (!S_ISREG(st.st_mode)) return VaultError::io_text("not a regular file: " + path.filename().string());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordFileBytes) {
    return VaultError::io_text("record file larger than 1 MiB: " + path.filename().string());
  }
  // One byte more than the reported size leaves room for the read that returns 0: a 100-byte file
  // gets 101 bytes, is read in full and then meets its end without a resize. If the file has grown
  // since the fstat, the buffer doubles up to 1 MiB plus one byte, and filling that last byte is
  // what shows the file is too large.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(std::min<std::size_t>(out.size() * 2, kMaxRecordFileBytes + 1));
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return VaultError::io(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done > kMaxRecordFileBytes) return VaultError::io_text("record file larger than 1 MiB: " + path.filename().string());
  }
  out.resize(done);
  return out;
}

// A record file as it must be: regular, small, parsing, and named after its request id.
Result<ApprovalRecord> read_checked(const stdfs::path& path) {
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, read_regular_file(path));
  QB_ASSIGN_OR_RETURN(ApprovalRecord record, record_from_json(codec::text_of(bytes)));
  const std::string name = path.filename().string();
  // The extension is cut off by length: a 41-character name leaves the 36 characters of the id. A
  // name of five characters or fewer gives an empty stem, which also keeps the subtraction from
  // wrapping around.
  const std::string stem =
      name.size() > kExtension.size() ? name.substr(0, name.size() - kExtension.size()) : std::string();
  const std::optional<Uuid> named = Uuid::parse(stem);
  // Writes derive the file name from the inner id, so a record accepted under another name would
  // have its answer written to a different file.
  if (!named || *named != record.request.request_id) {
    return decode_error("request_id " + record.request.request_id.to_string() + " differs from the file name " + name);
  }
  return record;
}

// Case counts, so "x.JSON" is not listed, and a file called just ".json" has no extension by the
// rules of std::filesystem.
bool has_json_extension(const stdfs::path& p) { return p.extension() == kExtension; }

// A variable that is unset, not valid UTF-8 or blank after trimming gives none, so a returned
// value is never empty. The name is copied into a string because getenv needs a terminating null,
// which a string_view does not promise.
std::optional<std::string> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !codec::is_valid_utf8(std::string_view(v))) return std::nullopt;
  const std::string_view trimmed = codec::trim_white_space(v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Only a directory of our own that nobody else can write into may carry records the user
// answers; anything else could plant requests or swap files under us. A missing one is fine:
// it is made 0700 on the first write.
bool safe_bus_dir(const stdfs::path& dir, bool follow, const std::string& what) {
  struct stat st {};
  // With follow, the directory behind a symlink is judged; without it the link itself is, and a
  // link is not a directory, so it is refused below. The bus directory may therefore be a link,
  // the namespace directory may not.
  const int rc = follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  // A failure other than a missing path, such as a denied search permission, turns the bus off
  // without a warning line.
  if (rc != 0) return errno == ENOENT;
  // The first problem found is the one reported. As for the mode, 0755 passes and 0775 does not,
  // since its group write bit is set.
  std::string problem;
  if (!S_ISDIR(st.st_mode)) {
    problem = "is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    problem = "is owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = "is writable by group or others";
  }
  if (problem.empty()) return true;
  warn_once("approval bus off: the " + what + " " + dir.string() + " " + problem);
  return false;
}

// The vault's namespace directory on the bus, or none when the bus is off.
std::optional<stdfs::path> bus_namespace_dir(const stdfs::path& vault_dir) {
  const std::optional<std::string> bus = env_text(kBusDirEnv);
  if (!bus) return std::nullopt;
  // The vault header is read only when no namespace is set. If it cannot be read, the bus is off
  // and no warning is given here.
  std::optional<std::string> ns = env_text(kBusNamespaceEnv);
  if (!ns) {
    Result<VaultHeader> header = VaultHeader::read_from_file(vault_dir / "vault.header");
    if (!header.ok()) return std::nullopt;
    ns = header->vault_id.to_string();
  }
  // The name is joined to the bus directory below, where "/x" would replace that directory, ".."
  // would climb out of it and "a/b" would add a level.
  if (*ns == "." || *ns == ".." || ns->find('/') != std::string::npos) {
    warn_once("approval bus off: the namespace \"" + *ns + "\" is not a plain directory name");
    return std::nullopt;
  }
  const stdfs::path bus_dir(*bus);
  if (!safe_bus_dir(bus_dir, true, "bus directory")) return std::nullopt;
  stdfs::path ns_dir = bus_dir / *ns;
  if (!safe_bus_dir(ns_dir, false, "namespace directory")) return std::nullopt;
  return ns_dir;
}

std::string file_name(const Uuid& id) { return id.to_string() + std::string(kExtension); }

}  // namespace

Result<std::string> record_to_pretty_json(const ApprovalRecord& record) { return dump(record, 2); }
Result<std::string> record_to_compact_json(const ApprovalRecord& record) { return dump(record, -1); }

Result<ApprovalRecord> record_from_json(const codec::JsonValue& value) {
  const codec::JsonValue::Object* members = value.get_object();
  if (members == nullptr) return decode_error("invalid type: " + value.describe() + ", expected struct ApprovalRecord");
  ApprovalRecord out;
  bool seen_request = false;
  bool seen_decision = false;
  for (const codec::JsonValue::Member& m : *members) {
    if (m.key == "request") {
      if (seen_request) return decode_error("duplicate field `request`");
      seen_request = true;
      QB_ASSIGN_OR_RETURN(out.request, request_from_json(m.value));
    } else if (m.key == "decision") {
      if (seen_decision) return decode_error("duplicate field `decision`");
      // The flag is set for a null as well, so a null decision followed by a second "decision" key
      // is a duplicate. A null and a missing key both leave the record undecided.
      seen_decision = true;
      if (!m.value.is_null()) {
        QB_ASSIGN_OR_RETURN(ApprovalDecision d, decision_from_json(m.value));
        out.decision = std::move(d);
      }
    }
  }
  // Without this check "{}" would pass as a record with a default request.
  if (!seen_request) return decode_error("missing field `request`");
  return out;
}

Result<ApprovalRecord> record_from_json(std::string_view text) {
  Result<codec::JsonValue> parsed = codec::parse_json(text);
  if (!parsed.ok()) return decode_error(parsed.error().text());
  return record_from_json(*parsed);
}

namespace {

// A total order over the copies of one request. Every device keeps the greatest copy it has seen,
// so devices that exchange their records end on the same one whatever order they meet in; were
// ties to go to the received copy, two devices would swap their copies at every exchange.
std::strong_ordering rank(const ApprovalRecord& a, const ApprovalRecord& b) {
  if (a.decision.has_value() != b.decision.has_value()) return a.decision ? std::strong_ordering::greater
                                                                          : std::strong_ordering::less;
  // Past the check above either both sides have a decision or neither has, so *b.decision is valid
  // whenever a.decision is set. Time comes first: an approval at 700 ranks above a denial at 500.
  if (a.decision) {
    const ApprovalDecision& x = *a.decision;
    const ApprovalDecision& y = *b.decision;
    if (auto c = x.decided_at_ms <=> y.decided_at_ms; c != 0) return c;
    // Answers given in the same millisecond: the refusal holds.
    const bool x_denies = x.kind == ApprovalDecisionKind::Denied;
    const bool y_denies = y.kind == ApprovalDecisionKind::Denied;
    // false orders before true, so with both answers at 500 the denial is the greater.
    if (auto c = x_denies <=> y_denies; c != 0) return c;
    if (auto c = std::tie(x.approver, x.channel) <=> std::tie(y.approver, y.channel); c != 0) return c;
  }
  const ApprovalRequest& x = a.request;
  const ApprovalRequest& y = b.request;
  // The first difference from the left decides, and an absent optional orders before a present
  // one. request_id is left out because both copies are taken to be of the same request.
  return std::tie(x.created_at_ms, x.expires_at_ms, x.tool_name, x.operation, x.purpose, x.agent_id, x.session_id) <=>
         std::tie(y.created_at_ms, y.expires_at_ms, y.tool_name, y.operation, y.purpose, y.agent_id, y.session_id);
}

}  // namespace

// Unlike replication_winner, this depends on the argument order, so the callers here pass the
// local copy as existing. Between undecided copies an equal time goes to the incoming one: 100
// against 100 gives incoming, while an incoming 99 gives existing. The result refers to one of the
// arguments and is valid only as long as that one lives.
const ApprovalRecord& reconcile(const ApprovalRecord& existing, const ApprovalRecord& incoming) {
  const bool e = existing.decision.has_value();
  const bool i = incoming.decision.has_value();
  if (e != i) return e ? existing : incoming;
  if (e) return existing;
  return incoming.request.created_at_ms < existing.request.created_at_ms ? existing : incoming;
}

// Only a strictly greater received copy wins, so repeating an exchange changes nothing. Like
// reconcile, it returns a reference to an argument.
const ApprovalRecord& replication_winner(const ApprovalRecord& local, const ApprovalRecord& received) {
  return rank(received, local) > 0 ? received : local;
}

stdfs::path record_path(const stdfs::path& vault_dir, const Uuid& request_id) {
  return vault_dir / kApprovalsDir / file_name(request_id);
}

std::optional<stdfs::path> bus_record_path(const stdfs::path& vault_dir, const Uuid& request_id) {
  std::optional<stdfs::path> ns_dir = bus_namespace_dir(vault_dir);
  if (!ns_dir) return std::nullopt;
  return *ns_dir / file_name(request_id);
}

Result<std::optional<ApprovalRecord>> read_record_file(const stdfs::path& path) {
  struct stat st {};
  // lstat sees a dangling symlink as present, so it goes on to read_checked, where the open
  // refuses it, and does not pass as "no record".
  if (::lstat(path.c_str(), &st) != 0) return std::optional<ApprovalRecord>();
  QB_ASSIGN_OR_RETURN(ApprovalRecord record, read_checked(path));
  return std::optional<ApprovalRecord>(std::move(record));
}

Status write_record_file(const stdfs::path& path, const ApprovalRecord& record) {
  QB_TRY(make_dirs_0700(path.parent_path()));
  QB_ASSIGN_OR_RETURN(const std::string text, record_to_pretty_json(record));
  return fs::write_file_atomic(path, codec::bytes_of(text), 0600);
}

Result<std::vector<ApprovalRecord>> read_all_records_in_dir(const stdfs::path& dir) {
  std::vector<ApprovalRecord> out;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return VaultError::io(ec.value());
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return VaultError::io(ec.value());
    const stdfs::path& p = it->path();
    if (!has_json_extension(p)) continue;
    Result<ApprovalRecord> record = read_checked(p);
    if (!record.ok()) {
      // A file that vanished between the listing and the read is simply gone, not broken.
      if (record.error().kind() == ErrorKind::Io && record.error().os_error() == ENOENT) continue;
      warn_once("skipping approval record " + p.string() + ": " + record.error().message());
      continue;
    }
    out.push_back(std::move(record).value());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // listing were complete; without this check a partial list would pass as the whole.
  if (ec) return VaultError::io(ec.value());
  return out;
}

Result<std::optional<ApprovalRecord>> read_record(const stdfs::path& vault_dir, const Uuid& request_id) {
  // An unusable copy in either place fails the call, unlike in the listing, which skips it.
  QB_ASSIGN_OR_RETURN(std::optional<ApprovalRecord> local, read_record_file(record_path(vault_dir, request_id)));
  const std::optional<stdfs::path> bus_path = bus_record_path(vault_dir, request_id);
  if (!bus_path) return local;
  QB_ASSIGN_OR_RETURN(std::optional<ApprovalRecord> bus, read_record_file(*bus_path));
  if (!bus) return local;
  if (!local) return bus;
  return std::optional<ApprovalRecord>(reconcile(*local, *bus));
}

Status write_record(const stdfs::path& vault_dir, const ApprovalRecord& record) {
  QB_TRY(make_dirs_0700(vault_dir / kApprovalsDir));
  QB_TRY(write_record_file(record_path(vault_dir, record.request.request_id), record));
  if (const std::optional<stdfs::path> bus_path = bus_record_path(vault_dir, record.request.request_id)) {
    QB_TRY(write_record_file(*bus_path, record));
  }
  return {};
}

Result<std::vector<ApprovalRecord>> read_all_records(const stdfs::path& vault_dir) {
  std::map<Uuid, ApprovalRecord> by_id;
  QB_ASSIGN_OR_RETURN(std::vector<ApprovalRecord> local, read_all_records_in_dir(vault_dir / kApprovalsDir));
  for (ApprovalRecord& r : local) {
    // The key is copied out before r is moved from.
    const Uuid id = r.request.request_id;
    by_id.insert_or_assign(id, std::move(r));
  }
  if (const std::optional<stdfs::path> ns_dir = bus_namespace_dir(vault_dir)) {
    QB_ASSIGN_OR_RETURN(std::vector<ApprovalRecord> bus, read_all_records_in_dir(*ns_dir));
    for (ApprovalRecord& r : bus) {
      // try_emplace copies r, so r is intact for the comparison when a local record already holds
      // the id. The winner is copied into a temporary before the assignment because reconcile may
      // return it->second itself.
      auto [it, inserted] = by_id.try_emplace(r.request.request_id, r);
      if (!inserted) it->second = ApprovalRecord(reconcile(it->second, r));
    }
  }
  std::vector<ApprovalRecord> out;
  out.reserve(by_id.size());
  for (auto& [id, r] : by_id) out.push_back(std::move(r));
  return out;
}

Result<std::vector<ApprovalRequest>> list_pending_requests(const stdfs::path& vault_dir, const Clock& clock) {
  const std::uint64_t now = clock.wall_ms();
  QB_ASSIGN_OR_RETURN(std::vector<ApprovalRecord> records, read_all_records(vault_dir));
  std::vector<ApprovalRequest> out;
  for (ApprovalRecord& r : records) {
    // With now at 1000, a request expiring at 1000 is out and one expiring at 1001 is in, which
    // matches the refusal in resolve_request.
    if (!r.decision && r.request.expires_at_ms > now) out.push_back(std::move(r.request));
  }
  // Requests created in the same millisecond keep the request id order that the map in
  // read_all_records gave them, so the list does not shuffle between polls.
  std::stable_sort(out.begin(), out.end(), [](const ApprovalRequest& a, const ApprovalRequest& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  return out;
}

Status resolve_request(const stdfs::path& vault_dir, const Uuid& request_id, bool approved, std::string_view approver,
                       std::string_view channel, const Clock& clock) {
  QB_ASSIGN_OR_RETURN(std::optional<ApprovalRecord> record, read_record(vault_dir, request_id));
  if (!record) return VaultError::invalid_header("approval request not found: " + request_id.to_string());
  // Checked before the expiry, so a repeated answer to a decided request succeeds even after the
  // request has expired.
  if (record->decision) return {};
  const std::uint64_t now = clock.wall_ms();
  if (now >= record->request.expires_at_ms) {
    return VaultError::invalid_header("approval request expired: " + request_id.to_string());
  }
  // The same now has just passed the expiry test, so a decision made here has decided_at_ms below
  // expires_at_ms.
  record->decision = ApprovalDecision{approved ? ApprovalDecisionKind::Approved : ApprovalDecisionKind::Denied,
                                      std::string(approver), std::string(channel), now};
  // The merged record is written, so a request that was found only on the bus gets a local file as
  // well.
  return write_record(vault_dir, *record);
}

}  // namespace vault_core::agent::approval
