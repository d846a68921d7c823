// Writes a small seed corpus for every fuzz target with the project's own encoders:
//   fuzz_seeds OUTDIR   ->   OUTDIR/<target>/seed-N
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/codec/cbor.hpp"
#include "core/crypto/kdf_params.hpp"
#include "core/header.hpp"

namespace fs = std::filesystem;
using namespace vault_core;
using Bytes = std::vector<std::uint8_t>;

namespace {

void put(const fs::path& dir, const std::string& target, const std::vector<Bytes>& seeds) {
  fs::create_directories(dir / target);
  int n = 0;
  for (const auto& s : seeds) {
    std::ofstream f(dir / target / ("seed-" + std::to_string(n++)), std::ios::binary);
    f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  }
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<Bytes> kdf_seeds() {
  return {crypto::encode_kdf_params(crypto::KdfParams::defaults()),
          crypto::encode_kdf_params({8, 1, 1}),
          crypto::encode_kdf_params({4'194'304, 64, 16})};
}

std::vector<Bytes> cbor_seeds() {
  codec::CborWriter w;
  w.begin_map(3);
  w.write_text("a");
  w.write_int(-5);
  w.write_text("b");
  w.begin_array(2);
  w.write_bytes(text_bytes("xyz"));
  w.write_null();
  w.write_bytes(text_bytes("k"));
  w.write_bool(true);
  auto seeds = kdf_seeds();
  seeds.push_back(w.take());
  seeds.push_back({0xBF, 0x61, 0x61, 0x9F, 0x01, 0xFF, 0xFF});  // indefinite map and array
  seeds.push_back({0xC2, 0x42, 0x01, 0x00});                    // bignum
  return seeds;
}

std::vector<Bytes> header_seeds() {
  std::vector<Bytes> out;
  const std::string pw = "correct horse";
  auto created = VaultHeader::create_new(std::span(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()),
                                         {8, 1, 1});
  if (!created.ok()) return out;
  VaultHeader h = created->header;
  if (auto b = h.to_bytes(); b.ok()) out.push_back(*b);
  h.rekey_in_progress = true;
  h.rekey_phase = 2;
  h.rekey_epoch = 3;
  h.rekey_cursor = "entries:42";
  h.new_vault_key_enc.assign(72, 0xAB);
  if (auto b = h.to_bytes(); b.ok()) out.push_back(*b);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  put(out, "cbor_fuzz", cbor_seeds());
  put(out, "kdf_params_fuzz", kdf_seeds());
  put(out, "header_fuzz", header_seeds());
  return 0;
}
