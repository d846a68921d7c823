// Framing of the direct pairing protocol on a real stream (a Unix socket pair): the 80 MiB limit in
// both directions, truncated streams, and how little a reader holds for what it was promised.
#include "core/pair/codec.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/codec/cbor.hpp"
#include "support/cbor_build.hpp"

namespace vault_core::pair::p2p {
namespace {

using vault_core::testing::Bytes;

// One end of a socket pair as the codec's stream.
struct FdStream {
  // Borrowed: the fixture opens and closes the descriptor, so copies of the stream can be made
  // freely.
  int fd;
  // At the end of the stream read returns 0, which is passed on as a count and not as an error.
  // Telling a clean end from a truncated frame is left to the codec.
  PairIo<std::size_t> read_some(std::span<std::uint8_t> out) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0) return PairIoError{PairIoErrorKind::Other, std::strerror(errno)};
    return static_cast<std::size_t>(n);
  }
  // May take fewer bytes than offered, so the caller has to go on with the remainder.
  PairIo<std::size_t> write_some(std::span<const std::uint8_t> in) {
    const ssize_t n = ::write(fd, in.data(), in.size());
    if (n < 0) return PairIoError{PairIoErrorKind::Other, std::strerror(errno)};
    return static_cast<std::size_t>(n);
  }
  PairIo<std::monostate> flush() { return std::monostate{}; }
};

struct SocketPair : ::testing::Test {
  // -1 marks an end that is not open, which TearDown skips.
  int fds[2] = {-1, -1};
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  FdStream writer() { return {fds[0]}; }
  FdStream reader() { return {fds[1]}; }
  // Writes the whole buffer and blocks while the socket is full, so anything large needs a reader
  // running at the same time.
  void send(const Bytes& b) {
    FdStream w = writer();
    ASSERT_TRUE(std::holds_alternative<std::monostate>(write_frame(w, b)));
  }
  void close_writer() {
    ::close(fds[0]);
    // Keeps TearDown from closing the same number a second time.
    fds[0] = -1;
  }
  // True only if the stream is open and empty. A closed writer makes recv return 0 and waiting
  // data makes it return 1; both give false, and in the second case that byte is consumed.
  bool reader_has_nothing() {
    std::uint8_t b;
    return ::recv(fds[1], &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  // Reads one frame from the reader end.
  PairIo<PairFrameReader> read_frame() {
    // Returns the reader with its frame still undecoded; the tests pass it on to read_request or
    // read_response.
    FdStream s = reader();
    PairFrameReader r;
    auto st = read_length_prefixed(s, r);
    if (auto* e = std::get_if<PairIoError>(&st)) return *e;
    return r;
  }
};

const codec::Uuid kId{{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};

// An upload_bundle frame whose encoding is exactly `size` bytes.
PairFrame upload_of_size(std::size_t size) {
  // Measures the frame with an empty text, then fills up the rest. With an overhead of 60 and a
  // size of 83,886,080 the text gets 83,886,016 bytes: 59 + 5 + 83,886,016 is the size again. This
  // holds only for sizes that leave a text of at least 65,536 bytes.
  UploadBundle f{kId, "tok", ""};
  const std::size_t overhead = encode_frame(f).size();  // the empty text has a 1-byte head
  // A text of 65,536 bytes or more has a 5-byte head.
  f.bundle_b64.assign(size - overhead - 4, 'A');
  return f;
}

// Throws if v holds a value instead of an error, which fails the test. The reference points into
// v, so with a temporary it is good only within the same full expression.
const PairIoError& io_error(const auto& v) { return std::get<PairIoError>(v); }

TEST_F(SocketPair, AFrameIsTheLengthThenTheEncodingAndTheStreamStaysOpen) {
  const PairFrame frame = ConsumeBundle{kId, "join"};
  const Bytes framed = std::get<Bytes>(write_request(frame));
  const Bytes body = encode_frame(frame);
  ASSERT_EQ(framed.size(), body.size() + 4);
  // The length is big-endian, and this body is shorter than 256 bytes, so only the last of the
  // four bytes is set.
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0, 0, 0, static_cast<std::uint8_t>(body.size())}));
  EXPECT_EQ(Bytes(framed.begin() + 4, framed.end()), body);
  // The length counts the body alone: 0C is 12, the 1 + 7 + 4 bytes that follow it.
  EXPECT_EQ(std::get<Bytes>(write_response(Ack{})),
            vault_core::testing::hx("00 00 00 0C A1 66 726573756C74 63 61636B"));

  // Both frames are in the socket before the first read, so reading one byte too many for the
  // first would spoil the second.
  send(framed);
  send(std::get<Bytes>(write_response(Ack{})));
  auto first = read_frame();
  ASSERT_TRUE(std::holds_alternative<PairFrameReader>(first));
  EXPECT_EQ(std::get<PairFrame>(read_request(std::move(std::get<PairFrameReader>(first)))), frame);
  auto second = read_frame();
  EXPECT_EQ(std::get<PairFrameResponse>(read_response(std::move(std::get<PairFrameReader>(second)))), PairFrameResponse(Ack{}));
}

TEST_F(SocketPair, ExactlyTheLimitPassesAndOneByteMoreIsRefusedOnBothSides) {
  const PairFrame at_limit = upload_of_size(kPairFrameLimit);
  const auto framed = write_request(at_limit);
  ASSERT_TRUE(std::holds_alternative<Bytes>(framed));
  // The limit applies to the body; the four length bytes come on top of it.
  ASSERT_EQ(std::get<Bytes>(framed).size(), kPairFrameLimit + 4u);
  // The frame is far larger than a socket buffer, so without a second thread the write would block
  // before anything was read.
  std::thread w([&] { send(std::get<Bytes>(framed)); });
  auto got = read_frame();
  // Joined before the next assertion, because a failed ASSERT returns at once and destroying a
  // joinable thread ends the process.
  w.join();
  ASSERT_TRUE(std::holds_alternative<PairFrameReader>(got));
  EXPECT_EQ(std::get<PairFrame>(read_request(std::move(std::get<PairFrameReader>(got)))), at_limit);

  // A response over the limit fails before anything reaches the stream.
  const BundleStatus big{"ready", std::string(kPairFrameLimit, 'A')};
  // The text alone already has the limit's length, so its head and the other fields push the
  // encoding over.
  const auto over = write_response(big);
  ASSERT_TRUE(std::holds_alternative<PairIoError>(over));
  EXPECT_EQ(io_error(over).kind, PairIoErrorKind::InvalidData);
  EXPECT_EQ(io_error(over).text, "pair frame too large: " + std::to_string(encode_response(big).size()) + " > 83886080");
  EXPECT_TRUE(reader_has_nothing());
  EXPECT_EQ(io_error(write_request(upload_of_size(kPairFrameLimit + 1))).text, "pair frame too large: 83886081 > 83886080");

  // Reading an announced length one over fails at once and takes nothing past the length.
  send({0x05, 0x00, 0x00, 0x01, 'n', 'e', 'x', 't'});
  // 0x05000000 is 80 times 1,048,576, or 83,886,080, so the announced length is 83,886,081.
  auto refused = read_frame();
  ASSERT_TRUE(std::holds_alternative<PairIoError>(refused));
  EXPECT_EQ(io_error(refused), (PairIoError{PairIoErrorKind::InvalidData, "pair frame too large: 83886081 > 83886080"}));
  char rest[4];
  ASSERT_EQ(::read(fds[1], rest, 4), 4);
  EXPECT_EQ(std::string(rest, 4), "next");
}

TEST_F(SocketPair, TruncatedStreamsEmptyBodiesAndTrailingBytes) {
  struct Case {
    const char* name;
    Bytes sent;
    // Not compared when text is empty and the frame decodes; the trailing-bytes case just needs a
    // value here.
    PairIoErrorKind kind;
    std::string text;  // empty: decodes
  };
  Bytes sixty_of_hundred{0, 0, 0, 100};
  // Four length bytes and 60 of the promised 100.
  sixty_of_hundred.resize(64, 0xa0);
  const Bytes body = encode_frame(GetJoinInfo{kId, "j"});
  // The length includes the three extra bytes, so they belong to the frame. The decoder takes the
  // first value and ignores what follows it.
  Bytes trailing{0, 0, 0, static_cast<std::uint8_t>(body.size() + 3)};
  trailing.insert(trailing.end(), body.begin(), body.end());
  trailing.insert(trailing.end(), {0xff, 0xff, 0x00});
  Bytes unknown_op = vault_core::testing::map_of({{"op", vault_core::testing::t("nope")}});
  unknown_op.insert(unknown_op.begin(), {0, 0, 0, static_cast<std::uint8_t>(unknown_op.size())});
  const std::vector<Case> cases = {
      {"2 bytes of the length", {0, 0}, PairIoErrorKind::UnexpectedEof, ""},
      {"60 of 100 body bytes", sixty_of_hundred, PairIoErrorKind::UnexpectedEof, ""},
      {"length 0", {0, 0, 0, 0}, PairIoErrorKind::InvalidData, "unexpected end of input at byte 0"},
      {"unknown op", unknown_op, PairIoErrorKind::InvalidData,
       "unknown variant `nope`, expected one of `create_session`, `get_join_info`, `submit_client_auth`, "
       "`poll_client_auth`, `submit_confirmation`, `upload_bundle`, `consume_bundle`"},
      {"trailing bytes in the body", trailing, PairIoErrorKind::Other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh pair, since the one before closed its writer. SetUp has to follow
    // directly, because TearDown leaves the closed reader's number in fds.
    TearDown();
    SetUp();
    send(c.sent);
    // Without this the truncated cases would wait for more bytes instead of seeing the end of the
    // stream.
    close_writer();
    auto got = read_frame();
    // Truncation already fails while the frame is being read. The remaining cases deliver a whole
    // frame and are judged on decoding; even length 0 is a complete frame, whose empty body the
    // decoder refuses.
    if (c.kind == PairIoErrorKind::UnexpectedEof) {
      ASSERT_TRUE(std::holds_alternative<PairIoError>(got));
      EXPECT_EQ(io_error(got).kind, PairIoErrorKind::UnexpectedEof);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PairFrameReader>(got));
    const auto frame = read_request(std::move(std::get<PairFrameReader>(got)));
    if (c.text.empty()) {
      EXPECT_EQ(std::get<PairFrame>(frame), PairFrame(GetJoinInfo{kId, "j"}));
    } else {
      EXPECT_EQ(io_error(frame), (PairIoError{c.kind, c.text}));
    }
  }
}

TEST(PairFrameReaderMemory, HoldsOnlyWhatArrivedNotWhatWasPromised) {
  // Reserving the promised size up front would take 100 times 80 MiB, about 8 GB.
  std::vector<PairFrameReader> readers(100);
  const Bytes promise{0x05, 0x00, 0x00, 0x00};  // exactly the limit
  for (auto& r : readers) {
    ASSERT_EQ(std::get<std::size_t>(r.feed(promise)), 4u);
    EXPECT_EQ(r.wanted(), kPairFrameLimit);
    EXPECT_EQ(r.buffered(), 0u);
  }
  const Bytes sixty(60, 0x61);
  ASSERT_EQ(std::get<std::size_t>(readers[0].feed(sixty)), 60u);
  // The bound follows the 60 bytes that arrived, at twice their number, and not the length that
  // was announced.
  EXPECT_LE(readers[0].buffered(), 120u);
  EXPECT_FALSE(readers[0].complete());
  EXPECT_EQ(std::get<PairIoError>(readers[0].finish()).kind, PairIoErrorKind::UnexpectedEof);

  // A reader never takes bytes past the frame.
  PairFrameReader small;
  // The length says 2, so 4 + 2 of the 7 bytes are taken and the last one is left to the caller.
  EXPECT_EQ(std::get<std::size_t>(small.feed(Bytes{0, 0, 0, 2, 0xa0, 0xff, 0xee})), 6u);
  EXPECT_TRUE(small.complete());
  EXPECT_EQ(small.wanted(), 0u);
}

TEST(PairFrameWriter, AStreamThatTakesNothingFailsAsWriteZero) {
  // Reports success with a count of 0 every time. A writer that merely retried the remainder would
  // never finish, so no progress has to end as an error.
  struct Stuck {
    PairIo<std::size_t> write_some(std::span<const std::uint8_t>) { return std::size_t{0}; }
    PairIo<std::monostate> flush() { return std::monostate{}; }
  } stuck;
  EXPECT_EQ(std::get<PairIoError>(write_frame(stuck, std::get<Bytes>(write_response(Ack{})))).kind,
            PairIoErrorKind::WriteZero);
}

}  // namespace
}  // namespace vault_core::pair::p2p
