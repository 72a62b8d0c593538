// Message codec and request decoding of the machine: every malformed or
// truncated request is refused as a whole, never half-read.
#include <gtest/gtest.h>

#include "server.h"
#include "wire.h"
#include "wire_ops.h"

namespace {

using tarn::wire::Decode;
using tarn::wire::Op;
using tarn::wire::Writer;

TEST(Wire, RoundTripOfEveryFieldKind) {
  Writer w;
  w.u32(0xDEADBEEF).u64(0x0123456789ABCDEFull).str(u"\\??\\C:").str(static_cast<const char16_t*>(nullptr));
  w.bytes(std::string("a\0b", 3)).str(std::u16string_view(u""));
  auto f = Decode(w.data(), 0, "uqssbs");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->u(0), 0xDEADBEEFu);
  EXPECT_EQ(f->q(1), 0x0123456789ABCDEFull);
  EXPECT_EQ(f->strs[0], std::u16string(u"\\??\\C:"));
  EXPECT_FALSE(f->strs[1].has_value());  // NULL stays NULL, unlike ""
  EXPECT_EQ(f->strs[2], std::u16string());
  EXPECT_EQ(f->blobs[0], std::string("a\0b", 3));
}

TEST(Wire, EveryTruncationAndAnyTrailingByteIsRefused) {
  Writer w;
  w.u32(1).str(u"name").bytes("data", 4).u64(7);
  const std::string full = w.data();
  ASSERT_TRUE(Decode(full, 0, "usbq"));
  for (std::size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(Decode(full.substr(0, n), 0, "usbq")) << n;
  EXPECT_FALSE(Decode(full + '\0', 0, "usbq"));
}

TEST(Wire, LengthsBeyondTheLimitsOrThePayloadAreRefused) {
  struct Case {
    const char* what;
    std::uint32_t length;
    const char* schema;
  } cases[] = {
      {"string longer than a UNICODE_STRING holds", tarn::wire::kMaxString + 1, "s"},
      {"string longer than the payload", 1000, "s"},
      {"blob longer than a transfer", tarn::wire::kMaxTransfer + 1, "b"},
      {"blob longer than the payload", 1000, "b"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.u32(c.length).u32(0);
    EXPECT_FALSE(Decode(w.data(), 0, c.schema)) << c.what;
  }
}

TEST(Wire, DecodeRequestRefusesUnknownOpsHelloAndShortFields) {
  std::uint32_t status = 0;
  Writer unknown;
  unknown.u32(static_cast<std::uint32_t>(Op::kCount));
  EXPECT_FALSE(tarn::machine::DecodeRequest(unknown.data(), status));
  EXPECT_EQ(status, 0xC000001Cu);  // STATUS_INVALID_SYSTEM_SERVICE

  // A second hello on a connection is not a request.
  Writer hello;
  hello.u32(static_cast<std::uint32_t>(Op::kHello)).u32(64).u32(1).str(u"x");
  EXPECT_FALSE(tarn::machine::DecodeRequest(hello.data(), status));

  EXPECT_FALSE(tarn::machine::DecodeRequest(std::string("\x02\x00", 2), status));

  Writer close;
  close.u32(static_cast<std::uint32_t>(Op::kNtClose)).u64(4);
  auto ok = tarn::machine::DecodeRequest(close.data(), status);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->op, Op::kNtClose);
  EXPECT_EQ(ok->fields.q(0), 4u);

  close.u32(0);  // one field too many
  EXPECT_FALSE(tarn::machine::DecodeRequest(close.data(), status));
  EXPECT_EQ(status, 0xC000000Du);  // STATUS_INVALID_PARAMETER
}

TEST(Wire, SchemasUseOnlyKnownFieldKinds) {
  for (std::uint32_t op = 1; op < static_cast<std::uint32_t>(Op::kCount); ++op) {
    const auto* s = tarn::wire::SchemaOf(op);
    ASSERT_NE(s, nullptr);
    for (char c : std::string(s->request) + std::string(s->reply)) EXPECT_NE(std::string("uqsb").find(c), std::string::npos) << op;
  }
}

}  // namespace
