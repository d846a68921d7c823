// The one-time browser fill ticket. The file is opened once without following links and every
// check and the read use that descriptor, so a file swapped in after the checks is never read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/codec/uuid.hpp"
#include "core/codec/white_space.hpp"
#include "desktop/bridge/origin.hpp"
#include "desktop/bridge/rpc.hpp"

namespace vault_desktop::commands::native_messaging {

namespace {

using vault_core::codec::JsonValue;

// The largest size accepted, inclusive. It is tested against the size from fstat and again against
// the bytes actually read, since a file can grow between the two.
constexpr std::size_t kMaxTicketBytes = 16384;

// The values as decoded, with only their JSON types checked. Expiry, nonce, context and entry id
// are judged later, in handle_consume_browser_fill_ticket.
struct Ticket {
  std::string entry_id;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::string> source;
  std::string target_origin;
  // Empty means the ticket is not tied to a tab; see context_matches.
  std::optional<std::int64_t> target_tab_id;
  std::string nonce;
};

// The array form: the seven values in field order, each checked as its member would be.
class TicketSeq {
 public:
  // Holds a reference, so the parsed document must outlive the reader. The readers index without a
  // bounds check, which is why decode_ticket compares the length with kTicketFields first.
  explicit TicketSeq(const JsonValue::Array& items) : items_(items) {}
  std::string str() {
    const JsonValue& v = items_[i_++];
    if (const std::string* s = v.get_string()) return *s;
    fail(type_error(v, "a string"));
    return {};
  }
  std::optional<std::string> opt_str() {
    // Peeks without advancing, because str() moves the index itself; the null branch has to do it
    // by hand.
    if (!items_[i_].is_null()) return str();
    ++i_;
    return std::nullopt;
  }
  std::uint64_t u64() {
    const JsonValue& v = items_[i_++];
    if (auto u = v.get_u64()) return *u;
    fail(integer_error(v, "u64"));
    return 0;
  }
  std::optional<std::int64_t> opt_i64() {
    const JsonValue& v = items_[i_++];
    if (v.is_null()) return std::nullopt;
    if (auto i = v.get_i64()) return *i;
    fail(integer_error(v, "i64"));
    return std::nullopt;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  static std::string type_error(const JsonValue& v, std::string_view expected) {
    return "invalid type: " + v.describe() + ", expected " + std::string(expected);
  }
  // An integer of the wrong range and a value of the wrong type get different texts: -1 for a u64
  // gives "invalid value", a string gives "invalid type".
  static std::string integer_error(const JsonValue& v, std::string_view expected) {
    const bool integer = v.kind() == JsonValue::Kind::Unsigned || v.kind() == JsonValue::Kind::Signed;
    return integer ? "invalid value: " + v.describe() + ", expected " + std::string(expected) : type_error(v, expected);
  }
  void fail(std::string text) {
    // The first error wins. Reading goes on with placeholder values after it, so the text names
    // the earliest bad element.
    if (!error_) error_ = std::move(text);
  }
  const JsonValue::Array& items_;
  std::size_t i_ = 0;
  std::optional<std::string> error_;
};

// Must equal the number of reads in the array branch of decode_ticket; a new field changes both.
constexpr std::size_t kTicketFields = 7;

Outcome<Ticket> decode_ticket(std::string_view bytes) {
  auto parsed = vault_core::codec::parse_json(bytes);
  if (!parsed.ok()) return Failure{parsed.error().text()};
  Ticket t;
  if (const JsonValue::Array* items = parsed.value().get_array()) {
    if (items->size() != kTicketFields)
      return Failure{"invalid length " + std::to_string(items->size()) +
                     ", expected struct BrowserFillTicket with 7 elements"};
    TicketSeq seq(*items);
    // These reads must stay in this order, since position is all that tells one element from
    // another. The result counts only once seq.error() has been found empty.
    t.entry_id = seq.str();
    t.created_at_ms = seq.u64();
    t.expires_at_ms = seq.u64();
    t.source = seq.opt_str();
    t.target_origin = seq.str();
    t.target_tab_id = seq.opt_i64();
    t.nonce = seq.str();
    if (seq.error()) return Failure{*seq.error()};
    return t;
  }
  vault_core::codec::JsonRecord rec(parsed.value(), "struct BrowserFillTicket");
  t.entry_id = rec.required_str("entry_id");
  t.created_at_ms = rec.required_u64("created_at_ms");
  t.expires_at_ms = rec.required_u64("expires_at_ms");
  t.source = rec.optional_str("source");
  t.target_origin = rec.required_str("target_origin");
  t.target_tab_id = rec.optional_i64("target_tab_id");
  t.nonce = rec.required_str("nonce");
  if (auto st = rec.finish(); !st.ok()) return Failure{st.error().text()};
  return t;
}

// The file checks in their order; the first failing one's text.
std::optional<std::string> refused_file(const struct stat& st) {
  // Says nothing about links by itself: the caller passes either fstat of the open descriptor or
  // lstat of the path, and with lstat a link fails here.
  if (!S_ISREG(st.st_mode)) return "ticket path is not a regular file";
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTicketBytes) {
    return "ticket file too large: " + std::to_string(st.st_size) + " bytes (max " + std::to_string(kMaxTicketBytes) +
           ")";
  }
  if (st.st_uid != ::geteuid()) return "ticket file owner mismatch";
  // Mode 0600 passes; 0640 leaves 040 after the mask and is refused.
  if ((st.st_mode & 077) != 0) return "ticket file permissions too broad";
  return std::nullopt;
}

bool context_matches(const Ticket& t, std::optional<std::int64_t> tab, const std::optional<std::string>& origin) {
  // A ticket bound to tab 7 needs tab 7: a request without a tab_id compares as an empty optional
  // and fails. A ticket without a tab accepts any.
  if (t.target_tab_id && tab != t.target_tab_id) return false;
  if (!origin || vault_core::codec::trim_white_space(t.target_origin).empty()) return false;
  return *origin == t.target_origin;
}

// The directory must be the user's own real directory, writable by nobody else.
bool private_directory(const std::filesystem::path& dir) {
  struct stat st{};
  // lstat, so a link to a directory is judged as a link and refused.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // Only write bits count here: 0755 passes, 0775 leaves 020 and is refused.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

std::optional<std::string> non_blank(const vault_core::EntryContent& c, std::string_view name) {
  auto v = c.get_field_str(name);
  // Trimming is for the test alone; the value is returned with its surrounding white space, which
  // may belong to a password.
  if (!v || vault_core::codec::trim_white_space(*v).empty()) return std::nullopt;
  return std::string(*v);
}

}  // namespace

// A null result means there is nothing to fill, while an error means bad parameters or a ticket
// that was turned down. The slot stays locked through h until the return, so the session cannot
// change between the checks and the entry read.
JsonRpcResponse handle_consume_browser_fill_ticket(std::uint64_t id, const JsonValue& params, BridgeContext& ctx) {
  auto h = ctx.slot.lock();
  if (!h.ok()) return JsonRpcResponse::failure(id, kServerError, "lock: " + h.error());
  auto& session = h.value().session();
  if (!session) return JsonRpcResponse::success(id, nullptr);
  session->last_activity = h.value().clock().monotonic();
  const std::filesystem::path path = ctx.ticket_path();
  struct stat st{};
  // Just a test for presence, and it comes before the parameter checks: with no ticket, even a
  // malformed tab_id gets null rather than an error.
  if (::stat(path.c_str(), &st) != 0) return JsonRpcResponse::success(id, nullptr);

  std::optional<std::int64_t> tab;
  if (const JsonValue* v = params.find("tab_id")) {
    auto i = v->get_i64();
    if (!i) return JsonRpcResponse::failure(id, kInvalidParams, "tab_id must be an integer when provided");
    tab = *i;
  }
  std::optional<std::string> origin;
  if (const JsonValue* v = params.find("tab_url")) {
    const std::string* s = v->get_string();
    if (s == nullptr) return JsonRpcResponse::failure(id, kInvalidParams, "tab_url must be a string when provided");
    origin = normalize_origin(*s);
  }
  // Must come before refuse is used: on this path nothing is deleted.
  if (!private_directory(path.parent_path())) {
    return JsonRpcResponse::failure(id, kServerError, "ticket directory is not private");
  }

  // Deletes the ticket before answering, so a refused one is not presented again. unlink removes
  // the name itself, so for a link the target stays.
  const auto refuse = [&](std::string text) {
    ::unlink(path.c_str());
    return JsonRpcResponse::failure(id, kServerError, std::move(text));
  };
  // O_NOFOLLOW makes a link in the last path component fail to open, and O_NONBLOCK keeps the open
  // of a FIFO without a writer from hanging before the regular-file check can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // What the descriptor's checks would have found, from the path itself: a link, or a file
    // this process may not open because someone else owns it.
    const int open_error = errno;
    if (::lstat(path.c_str(), &st) != 0) return refuse(std::string("ticket stat failed: ") + std::strerror(errno));
    if (auto bad = refused_file(st)) return refuse(std::move(*bad));
    return refuse(std::string("ticket stat failed: ") + std::strerror(open_error));
  }
  // Closes the descriptor on each of the many returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return refuse(std::string("ticket stat failed: ") + std::strerror(errno));
  if (auto bad = refused_file(st)) return refuse(std::move(*bad));

  // One byte over the limit, so an oversized file shows itself: 16,384 bytes leave room for a read
  // that returns 0, while 16,385 push got past the limit. The loop therefore never asks for zero
  // bytes, which would look like end of file.
  std::string bytes(kMaxTicketBytes + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    // Unlike refuse, this leaves the file in place, so a later request can try again.
    if (r < 0) return JsonRpcResponse::failure(id, kServerError, std::string("ticket read failed: ") + std::strerror(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
    if (got > kMaxTicketBytes) return refuse("ticket file too large: " + std::to_string(got) + " bytes (max 16384)");
  }
  // Cuts off the zero padding, which the JSON parser would otherwise see as trailing data.
  bytes.resize(got);

  auto decoded = decode_ticket(bytes);
  if (!decoded.ok()) return refuse("ticket decode failed: " + decoded.error());
  const Ticket& t = decoded.value();
  // The expiry instant itself is too late: with expires_at_ms 5,000, a clock at 4,999 passes and
  // 5,000 does not. Expiry is a normal end, so the reply is null, not an error.
  if (ctx.clock.wall_ms() >= t.expires_at_ms) {
    ::unlink(path.c_str());
    return JsonRpcResponse::success(id, nullptr);
  }
  if (vault_core::codec::trim_white_space(t.nonce).empty()) return refuse("ticket nonce is missing");
  // The ticket is kept on a mismatch, so a request from another tab does not use up the one meant
  // for the right tab.
  if (!context_matches(t, tab, origin)) return JsonRpcResponse::success(id, nullptr);
  auto uuid = vault_core::codec::Uuid::parse_any(t.entry_id);
  if (!uuid) return refuse("ticket entry_id invalid: invalid UUID text");
  auto read = session->vault.read_entry_content(*uuid);
  if (!read.ok()) return refuse("ticket entry read failed: " + read.error().text());
  ::unlink(path.c_str());
  // The ticket is already deleted at this point, so a missing entry, or one with neither value
  // below, still uses it up.
  if (!read.value()) return JsonRpcResponse::success(id, nullptr);
  auto username = non_blank(*read.value(), "username");
  auto password = non_blank(*read.value(), "password");
  if (!username && !password) return JsonRpcResponse::success(id, nullptr);
  // Turns an empty optional into an explicit JSON null, so the reply has the same members each
  // time.
  const auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json p;
  p["entry_id"] = t.entry_id;
  p["username"] = opt(username);
  p["password"] = opt(password);
  p["created_at_ms"] = t.created_at_ms;
  p["expires_at_ms"] = t.expires_at_ms;
  p["source"] = opt(t.source);
  p["target_origin"] = t.target_origin;
  p["target_tab_id"] = opt(t.target_tab_id);
  p["nonce"] = t.nonce;
  return JsonRpcResponse::success(id, std::move(p));
}

}  // namespace vault_desktop::commands::native_messaging
