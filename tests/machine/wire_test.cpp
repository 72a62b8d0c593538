// Message codec and request decoding of the machine: every malformed or
// truncated request is refused as a whole, never half-read.
#include <gtest/gtest.h>

#include "doorbell.h"
#include "server.h"
#include "wire.h"
#include "wire_ops.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace {

namespace wire = tarn::wire;
using tarn::wire::Decode;
using tarn::wire::Keep;
using tarn::wire::Op;
using tarn::wire::Writer;

struct EveryKind {
  std::uint32_t word;
  std::uint64_t quad;
  wire::String name;
  wire::String none;
  wire::Bytes blob;
  wire::String empty;
};
static_assert(wire::kSchema<EveryKind> == "uqssbs");

TEST(Wire, RoundTripOfEveryFieldKind) {
  Writer w;
  w.u32(0xDEADBEEF).u64(0x0123456789ABCDEFull).str(u"\\??\\C:").str(static_cast<const char16_t*>(nullptr));
  w.bytes(std::string("a\0b", 3)).str(std::u16string_view(u""));
  for (Keep keep : {Keep::kView, Keep::kCopy}) {
    auto f = Decode<EveryKind>(w.data(), 0, keep);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->word, 0xDEADBEEFu);
    EXPECT_EQ(f->quad, 0x0123456789ABCDEFull);
    EXPECT_EQ(f->name, std::u16string(u"\\??\\C:"));
    EXPECT_FALSE(f->none.has_value());  // NULL stays NULL, unlike ""
    EXPECT_EQ(f->empty, std::u16string());
    EXPECT_EQ(f->blob.view(), std::string_view("a\0b", 3));
    // The encoder writes what the decoder read.
    Writer again;
    wire::Encode(again, *f);
    EXPECT_EQ(again.data(), w.data());
  }
}

struct Mixed {
  std::uint32_t word;
  wire::String name;
  wire::Bytes blob;
  std::uint64_t quad;
};

TEST(Wire, EveryTruncationAndAnyTrailingByteIsRefused) {
  Writer w;
  w.u32(1).str(u"name").bytes("data", 4).u64(7);
  const std::string full = w.data();
  ASSERT_TRUE(Decode<Mixed>(full, 0, Keep::kView));
  for (std::size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(Decode<Mixed>(full.substr(0, n), 0, Keep::kView)) << n;
  EXPECT_FALSE(Decode<Mixed>(full + '\0', 0, Keep::kView));
}

struct OneString {
  wire::String s;
};
struct OneBlob {
  wire::Bytes b;
};

TEST(Wire, LengthsBeyondTheLimitsOrThePayloadAreRefused) {
  struct Case {
    const char* what;
    std::uint32_t length;
    bool blob;
  } cases[] = {
      {"string longer than a UNICODE_STRING holds", tarn::wire::kMaxString + 1, false},
      {"string longer than the payload", 1000, false},
      {"blob longer than a transfer", tarn::wire::kMaxTransfer + 1, true},
      {"blob longer than the payload", 1000, true},
  };
  for (const auto& c : cases) {
    Writer w;
    w.u32(c.length).u32(0);
    if (c.blob) EXPECT_FALSE(Decode<OneBlob>(w.data(), 0, Keep::kView)) << c.what;
    else EXPECT_FALSE(Decode<OneString>(w.data(), 0, Keep::kView)) << c.what;
  }
}

// A copied byte string stays valid after the payload is gone and after the
// message moves; a viewed one points into the payload.
TEST(Wire, CopiedBytesOutliveThePayload) {
  std::optional<OneBlob> copied;
  {
    Writer w;
    w.bytes("short", 5);
    std::string payload = w.data();
    copied = Decode<OneBlob>(payload, 0, Keep::kCopy);
    auto viewed = Decode<OneBlob>(payload, 0, Keep::kView);
    ASSERT_TRUE(viewed);
    EXPECT_EQ(viewed->b.data(), payload.data() + 4);
  }
  ASSERT_TRUE(copied);
  OneBlob moved = std::move(*copied);
  OneBlob copy = moved;
  EXPECT_EQ(moved.b.view(), "short");
  EXPECT_EQ(copy.b.view(), "short");
}

// The messages keep the layout the machine has always spoken.
TEST(Wire, LayoutsOfTheOps) {
  const std::pair<Op, wire::OpSchema> layouts[] = {
      {Op::kHello, {"uusqbuu", "uuuuuuuqbuuu"}},
      {Op::kNtCreateFile, {"uqusuquuuub", "quq"}},
      {Op::kNtOpenFile, {"uqusuu", "quq"}},
      {Op::kNtReadFile, {"ququuu", "uqubu"}},
      {Op::kNtWriteFile, {"quqbuuu", "uq"}},
      {Op::kNtDeviceIoControlFile, {"quubuu", "uqub"}},
      {Op::kNtFsControlFile, {"quubuu", "uqub"}},
      {Op::kNtQueryInformationFile, {"quu", "uqb"}},
      {Op::kNtSetInformationFile, {"qbu", "uq"}},
      {Op::kNtQueryVolumeInformationFile, {"quu", "uqb"}},
      {Op::kNtClose, {"q", ""}},
      {Op::kNtCreateKey, {"uqususu", "qu"}},
      {Op::kNtOpenKey, {"uqus", "q"}},
      {Op::kNtSetValueKey, {"qsuub", ""}},
      {Op::kNtQueryValueKey, {"qsuu", "ub"}},
      {Op::kNtDeleteKey, {"q", ""}},
      {Op::kNtDeleteValueKey, {"qs", ""}},
      {Op::kNtEnumerateKey, {"quuu", "ub"}},
      {Op::kNtEnumerateValueKey, {"quuu", "ub"}},
      {Op::kNtCreateMutant, {"uqusu", "q"}},
      {Op::kNtOpenMutant, {"uqus", "q"}},
      {Op::kNtReleaseMutant, {"q", "u"}},
      {Op::kNtOpenSymbolicLinkObject, {"uqus", "q"}},
      {Op::kNtQuerySymbolicLinkObject, {"qu", "su"}},
      {Op::kNtQuerySystemTime, {"", "q"}},
      {Op::kNtLoadDriver, {"s", ""}},
      {Op::kNtUnloadDriver, {"s", ""}},
      {Op::kDefineDosDevice, {"uss", ""}},
      {Op::kQueryDosDevice, {"su", "su"}},
      {Op::kScOpenManager, {"ssu", "q"}},
      {Op::kScCreateService, {"qssuuuussusss", "qu"}},
      {Op::kScOpenService, {"qsu", "q"}},
      {Op::kScStartService, {"q", "u"}},
      {Op::kScQueryStatus, {"q", "uuuuuuu"}},
      {Op::kScControl, {"qu", "uuuuuuu"}},
      {Op::kScDelete, {"q", ""}},
      {Op::kScClose, {"q", ""}},
      {Op::kAdminText, {"u", "b"}},
      {Op::kAdminShutdown, {"", ""}},
      {Op::kAdminAddVolume, {"sssb", "b"}},
      {Op::kShowDriveOnHost, {"u", "b"}},
      {Op::kNtFlushBuffersFile, {"q", "uq"}},
  };
  ASSERT_EQ(std::size(layouts) + 1, static_cast<std::size_t>(Op::kCount));
  for (const auto& [op, layout] : layouts) {
    const auto* s = tarn::wire::SchemaOf(static_cast<std::uint32_t>(op));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->request, layout.request) << static_cast<int>(op);
    EXPECT_EQ(s->reply, layout.reply) << static_cast<int>(op);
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
  EXPECT_EQ(std::get<wire::NtCloseRequest>(ok->request).handle, 4u);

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

namespace {

// Bytes as a frame on the wire: u32 length (LE) and the payload.
std::string Framed(const std::string& payload) {
  std::string f(4, '\0');
  wire::PatchU32(f, 0, static_cast<std::uint32_t>(payload.size()));
  return f + payload;
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void Send(const std::string& bytes) const { ASSERT_EQ(::send(fd[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
  void CloseWriter() {
    ::close(fd[1]);
    fd[1] = -1;
  }
};

}  // namespace

// The frame reader takes head and body with one receive and keeps what
// follows a frame for the next one: frames that arrive together, in pieces,
// or larger than its buffer all come out whole and in order.
TEST(Wire, FrameReaderSplitsAndJoinsFrames) {
  SocketPair s;
  const std::string big(300 << 10, 'b');  // beyond the reader's buffer
  const std::string frames[] = {"one", "", "three", big, "after the big one"};
  std::string stream;
  for (const std::string& f : frames) stream += Framed(f);
  // Several frames in one piece, one frame cut inside its head and body.
  std::thread writer([&] {
    const size_t cuts[] = {2, 9, 10, 1000, stream.size() - 5};
    size_t at = 0;
    for (size_t cut : cuts) {
      s.Send(stream.substr(at, cut - at));
      at = cut;
    }
    s.Send(stream.substr(at));
  });
  wire::FrameReader reader;
  std::string payload;
  for (const std::string& f : frames) {
    ASSERT_TRUE(reader.Read(s.fd[0], payload));
    EXPECT_EQ(payload.size(), f.size());
    EXPECT_TRUE(payload == f);
  }
  writer.join();
  // The end of the stream, and a stream that ends inside a frame.
  s.Send(Framed("cut short").substr(0, 7));
  s.CloseWriter();
  EXPECT_FALSE(reader.Read(s.fd[0], payload));
}

TEST(Wire, FrameReaderRefusesAFrameOverTheLimit) {
  SocketPair s;
  std::string head(4, '\0');
  wire::PatchU32(head, 0, wire::kMaxFrame + 1);
  s.Send(head + "xxxx");
  wire::FrameReader reader;
  std::string payload;
  EXPECT_FALSE(reader.Read(s.fd[0], payload));
}

// The write progress word of a pipelined write: the machine's wait sees
// each value the client feeds (asleep or not), and a wait that sees none
// can tell a client that hung up from one that is only slow.
TEST(Window, WriteProgressReachesTheMachineAndAHangUpIsSeen) {
  wire::Window client = wire::Window::Create();
  ASSERT_TRUE(client.valid());
  ASSERT_NE(client.progress(), nullptr);
  wire::Window machine = wire::Window::Adopt(::dup(client.fd()));
  ASSERT_NE(machine.progress(), nullptr);
  client.SetPipeline(wire::Pipeline::kWrite);
  EXPECT_EQ(machine.pipeline(), wire::Pipeline::kWrite);
  client.Feed(0);
  std::thread feeder([&] {
    for (std::uint32_t v = 1; v <= 2000; ++v) client.Feed(v);
  });
  std::uint32_t seen = 0;
  for (int waits = 0; seen < 2000 && waits < 100000; ++waits) {
    std::uint32_t now = machine.AwaitFeed(seen, 5);
    EXPECT_GE(now, seen);
    seen = now;
  }
  feeder.join();
  EXPECT_EQ(seen, 2000u);
  EXPECT_EQ(machine.AwaitFeed(2000, 1), 2000u);  // nothing new: back after the time-out

  SocketPair s;
  machine.WatchPeer(s.fd[0]);
  EXPECT_FALSE(machine.PeerStirred());
  s.CloseWriter();
  EXPECT_TRUE(machine.PeerStirred());
  client.SetPipeline(wire::Pipeline::kNone);
  EXPECT_EQ(machine.pipeline(), wire::Pipeline::kNone);
}

// The doorbell's races are settled by its state word: a request goes into
// the slot only while the machine looks at it, a reply that does not fit
// says so, a scribbled state closes like any other, and a client waiting
// for a reply notices the socket's end. Both sides share one window here.
TEST(Doorbell, TheSlotTakesARequestOnlyWhileTheMachineLooks) {
  wire::Window window = wire::Window::Create();
  ASSERT_TRUE(window.valid());
  wire::Doorbell client(window), machine(window);
  ASSERT_TRUE(client.usable());
  EXPECT_FALSE(client.Post("early")) << "a fresh page: the machine reads the socket";

  machine.Open();
  EXPECT_FALSE(machine.Rung());
  ASSERT_TRUE(client.Post("request one"));
  EXPECT_TRUE(machine.Rung());
  EXPECT_FALSE(machine.Close()) << "a posted request is served, not dropped";
  std::string request;
  machine.Take(request);
  EXPECT_EQ(request, "request one");
  EXPECT_TRUE(machine.Answer("reply one"));
  std::string reply;
  EXPECT_EQ(client.Await(-1, false, reply), wire::Doorbell::Reply::kInSlot);
  EXPECT_EQ(reply, "reply one");

  // Answer opened the slot again: the next request goes in at once.
  ASSERT_TRUE(client.Post("request two"));
  machine.Take(request);
  EXPECT_EQ(request, "request two");
  EXPECT_FALSE(machine.Answer(std::string(wire::kDoorbellSlot + 1, 'r'))) << "too large for the slot";
  EXPECT_EQ(client.Await(-1, false, reply), wire::Doorbell::Reply::kOnSocket);

  EXPECT_TRUE(machine.Close());
  EXPECT_FALSE(client.Post("late")) << "closed: the socket";
  EXPECT_FALSE(client.Post(std::string(wire::kDoorbellSlot + 1, 'q'))) << "too large for the slot";

  // Whatever a client leaves in the state word, a close closes.
  auto* state = reinterpret_cast<std::atomic<std::uint32_t>*>(reinterpret_cast<char*>(window.progress()) +
                                                              wire::kDoorbellOffset);
  state->store(77);
  EXPECT_TRUE(machine.Close());
  EXPECT_FALSE(client.Post("after a scribble"));
}

TEST(Doorbell, AClientWaitingForAReplyNoticesTheSocketsEnd) {
  wire::Window window = wire::Window::Create();
  ASSERT_TRUE(window.valid());
  wire::Doorbell client(window), machine(window);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  machine.Open();
  ASSERT_TRUE(client.Post("never answered"));
  ::close(sv[1]);  // the machine's end goes away
  std::string reply;
  EXPECT_EQ(client.Await(sv[0], false, reply), wire::Doorbell::Reply::kHangUp);
  ::close(sv[0]);
}
