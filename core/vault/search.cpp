// The vault's side of the search index: decrypting every live entry once to fill it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/crypto/cipher.hpp"
#include "core/tools/search.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

// The live entries in list order (newest first), ids and blobs in one pass over the rows.
constexpr std::string_view kLiveBlobsSql =
    "SELECT id, encrypted_blob FROM entries WHERE deleted = 0";

using Batch = std::vector<std::pair<codec::Uuid, EntryContent>>;

// Entries pass in batches, and at most kBatchesInFlight of them wait: a pass holds a few hundred
// decrypted entries at most besides the index, however large the vault.
constexpr std::size_t kBatchEntries = 64;
constexpr std::size_t kBatchesInFlight = 4;

// Batches from the thread that reads the rows to the one that fills the index, in row order.
class Channel {
 public:
  // False once the taker gave up; the batch is then dropped (and wiped).
  bool put(Batch&& batch) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return abandoned_ || queue_.size() < kBatchesInFlight; });
    if (abandoned_) return false;
    queue_.push_back(std::move(batch));
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  // The reader's end: its status, or what it threw (an allocation failure), to be thrown again on
  // the calling thread as the one-thread pass would have thrown it.
  void finish(Status status, std::exception_ptr thrown = nullptr) {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      if (!status.ok()) error_ = status.error();
      thrown_ = std::move(thrown);
    }
    ready_.notify_one();
  }
  // The next batch; nothing once the reader finished and every batch was taken.
  std::optional<Batch> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return finished_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    room_.notify_one();
    return batch;
  }
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    room_.notify_all();
  }
  std::optional<VaultError> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::exception_ptr thrown() {
    std::lock_guard lock(mutex_);
    return thrown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Batch> queue_;
  bool finished_ = false, abandoned_ = false;
  std::optional<VaultError> error_;
  std::exception_ptr thrown_;
};

Status read_live_entries(store::Statement& s, const platform::Key32& key, Channel& out) {
  // One locked buffer holds each sealed entry in turn as it is opened (locking a fresh one per
  // row was half the pass).
  platform::SecureScratch plain;
  Batch batch;
  batch.reserve(kBatchEntries);
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const std::string id_text, s.column_text(0));
    const auto id = codec::Uuid::parse(id_text);
    if (!id) continue;  // not an entry a list would show
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, s.column_blob(1));
    QB_TRY(crypto::cipher::decrypt_into(key, blob, {}, plain));
    QB_ASSIGN_OR_RETURN(EntryContent content, EntryContent::from_bytes(plain.bytes()));
    batch.emplace_back(*id, std::move(content));
    if (batch.size() == kBatchEntries) {
      if (!out.put(std::move(batch))) return {};
      batch = Batch();
      batch.reserve(kBatchEntries);
    }
  }
  if (!batch.empty()) (void)out.put(std::move(batch));
  return {};
}

}  // namespace

Result<search::SearchIndex> Vault::build_search_index() {
  QB_TRY(guard());
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kLiveBlobsSql));
  search::SearchIndex index;
  // Unmasked once for the whole pass, not once a row.
  const platform::Key32 key = vault_key();
  // Reading and unsealing the rows and filling the index take about as long as each other, so
  // they overlap. The index is filled here, so its memory comes from this thread's heap; the
  // reader has the statement to itself while this call holds the vault.
  Channel channel;
  std::thread reader([&] {
    try {
      channel.finish(read_live_entries(s, key, channel));
    } catch (...) {
      channel.finish(Status{}, std::current_exception());
    }
  });
  struct Join {
    Channel& channel;
    std::thread& reader;
    ~Join() {
      channel.abandon();  // a fill cut short by an exception must not leave the reader waiting
      reader.join();
    }
  } join{channel, reader};
  std::vector<search::FieldText> pairs;
  while (std::optional<Batch> batch = channel.take()) {
    for (const auto& [id, content] : *batch) {
      pairs.clear();
      for (const auto& [name, field] : content.fields) {
        if (name == "password" || name == "totp_secret") continue;
        if (!codec::is_valid_utf8(std::span<const std::uint8_t>(field.value))) continue;
        pairs.emplace_back(name, codec::text_of(field.value));
      }
      index.upsert(id, pairs);
    }
  }
  if (std::exception_ptr thrown = channel.thrown()) std::rethrow_exception(thrown);
  if (auto failed = channel.error()) return *failed;
  return index;
}

}  // namespace vault_core
