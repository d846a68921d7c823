/*
 * Turns pairing messages into length-prefixed frames and collects such frames from bytes that
 * arrive in pieces. On the way out a message is encoded behind a reserved length, which is filled
 * in once the body size is known. On the way in a reader first gathers the length, then the body,
 * and its buffer goes on to the CBOR decoder without a copy here. Both directions apply the same
 * size limit and report failures as returned values.
 */
#include "core/pair/codec.hpp"

#include <algorithm>

namespace vault_core::pair::p2p {

namespace {

PairIoError invalid_data(std::string text) { return PairIoError{PairIoErrorKind::InvalidData, std::move(text)}; }

}  // namespace

std::string pair_frame_too_large(std::uint64_t n) {
  return "pair frame too large: " + std::to_string(n) + " > " + std::to_string(kPairFrameLimit);
}

PairIo<std::vector<std::uint8_t>> write_length_prefixed(std::vector<std::uint8_t> body) {
  // Checked before the cast below: a size within the limit fits in 32 bits, so the encoded length
  // can't be truncated.
  if (body.size() > kPairFrameLimit) return invalid_data(pair_frame_too_large(body.size()));
  const auto head = net::encode_frame_length(static_cast<std::uint32_t>(body.size()));
  body.insert(body.begin(), head.begin(), head.end());
  return body;
}

namespace {

// The length goes in front of the body in the same buffer: no second copy of a large frame.
template <class Encode>
PairIo<std::vector<std::uint8_t>> framed(Encode&& encode) {
  codec::CborWriter w;
  // Reserves the length's place so the body is encoded right behind it. A 10-byte body gives a
  // 14-byte buffer whose first 4 bytes are overwritten with the number 10.
  const std::uint8_t placeholder[net::kFrameHeaderSize] = {};
  w.write_raw(placeholder);
  encode(w);
  std::vector<std::uint8_t> out = w.take();
  const std::size_t n = out.size() - net::kFrameHeaderSize;
  if (n > kPairFrameLimit) return invalid_data(pair_frame_too_large(n));
  const auto head = net::encode_frame_length(static_cast<std::uint32_t>(n));
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

}  // namespace

PairIo<std::vector<std::uint8_t>> write_request(const PairFrame& frame) {
  return framed([&](codec::CborWriter& w) { encode_frame_into(w, frame); });
}

PairIo<std::vector<std::uint8_t>> write_response(const PairFrameResponse& response) {
  return framed([&](codec::CborWriter& w) { encode_response_into(w, response); });
}

std::size_t PairFrameReader::wanted() const {
  if (failed_) return 0;
  // With 1 length byte received this gives 3. The length itself is not known until all four are
  // in.
  if (!have_length_) return net::kFrameHeaderSize - header_got_;
  return length_ - body_.size();
}

PairIo<std::size_t> PairFrameReader::feed(std::span<const std::uint8_t> in) {
  std::size_t taken = 0;
  if (!have_length_ && !failed_) {
    // Given 6 bytes at the start of a frame, this takes 4 as the length and leaves 2 for the body
    // step below.
    const std::size_t n = std::min(in.size(), net::kFrameHeaderSize - header_got_);
    std::copy_n(in.begin(), n, header_ + header_got_);
    header_got_ += n;
    taken += n;
    if (header_got_ < net::kFrameHeaderSize) return taken;
    length_ = net::decode_frame_length(std::span<const std::uint8_t, net::kFrameHeaderSize>(header_));
    if (length_ > kPairFrameLimit) {
      failed_ = true;
      return invalid_data(pair_frame_too_large(length_));
    }
    have_length_ = true;
  }
  // A failed reader stays failed: later calls repeat the error with the same announced length and
  // take nothing.
  if (failed_) return invalid_data(pair_frame_too_large(length_));
  const std::size_t n = std::min(in.size() - taken, wanted());
  if (n == 0) return taken;
  // Grow with what arrives (at most doubling), never past the announced length.
  const std::size_t need = body_.size() + n;
  if (need > body_.capacity()) {
    // A fresh string gets the size asked for; reserve on a full one would round it up to double.
    std::string grown;
    // With 60 bytes of capacity and 100 needed this reserves 120, or 110 if that is the announced
    // length.
    grown.reserve(std::min<std::size_t>(length_, std::max(need, 2 * body_.capacity())));
    grown.append(body_);
    body_ = std::move(grown);
  }
  body_.append(reinterpret_cast<const char*>(in.data() + taken), n);
  return taken + n;
}

PairIo<std::monostate> PairFrameReader::finish() const {
  // Completeness comes first, so a frame with an announced length of 0 succeeds without a body.
  if (complete()) return std::monostate{};
  if (failed_) return invalid_data(pair_frame_too_large(length_));
  return PairIoError{PairIoErrorKind::UnexpectedEof, {}};
}

PairIo<PairFrame> read_request(PairFrameReader&& reader) {
  // Decodes whatever was collected, so the caller must have seen the frame complete. Passing the
  // string as an rvalue picks the overload that may reuse its buffer.
  auto d = decode_frame(reader.take_body());
  if (!d.ok()) return invalid_data(d.error().message);
  return std::move(d).value();
}

PairIo<PairFrameResponse> read_response(PairFrameReader&& reader) {
  auto d = decode_response(reader.take_body());
  if (!d.ok()) return invalid_data(d.error().message);
  return std::move(d).value();
}

}  // namespace vault_core::pair::p2p
