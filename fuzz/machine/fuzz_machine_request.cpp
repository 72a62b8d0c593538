// Fuzz target: one client request payload through the machine's decoder and
// frame server. A request must either decode to exactly its op's message or
// be refused with a protocol-error reply. The session below reads every
// field of the decoded message (so a view outside the payload would be
// caught by the sanitizers) and encodes the message again: the bytes must be
// the payload's, or the decoder accepted something the encoder cannot say.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server.h"
#include "wire.h"
#include "wire_ops.h"

namespace {

namespace wire = tarn::wire;

std::uint64_t Touch(std::uint32_t v) { return v; }
std::uint64_t Touch(std::uint64_t v) { return v; }
std::uint64_t Touch(const wire::String& s) { return s ? s->size() + (s->empty() ? 0 : (*s)[s->size() - 1]) : 0; }
std::uint64_t Touch(const wire::Bytes& b) {
  return b.empty() ? 0 : b.size() + static_cast<unsigned char>(b.data()[0]) + static_cast<unsigned char>(b.data()[b.size() - 1]);
}
std::uint64_t Touch(const wire::ObjectAttributes& oa) { return oa.root + oa.attributes + Touch(oa.name); }

class FieldReader final : public tarn::machine::Session {
 public:
  explicit FieldReader(const std::string& payload) : payload_(payload) {}

  std::uint32_t Handle(const wire::Request& request, wire::Writer& out) override {
    return tarn::machine::Dispatch(request, out, [&](const auto& in, auto&) -> std::uint32_t {
      std::uint64_t sum = 0;
      wire::ForEachField(in, [&](const auto& field) { sum += Touch(field); });
      wire::Writer again;
      again.u32(static_cast<std::uint32_t>(wire::OpTraits<std::decay_t<decltype(in)>>::kOp));
      wire::Encode(again, in);
      if (again.data() != payload_) __builtin_trap();
      return static_cast<std::uint32_t>(sum);
    });
  }

 private:
  const std::string& payload_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string payload(reinterpret_cast<const char*>(data), size);
  FieldReader session(payload);
  std::string reply = tarn::machine::ServeFrame(session, payload);
  auto op = tarn::wire::PeekU32(reply, 0);
  auto status = tarn::wire::PeekU32(reply, 4);
  if (!op || !status) __builtin_trap();  // every request gets a reply with op and status
  return 0;
}
