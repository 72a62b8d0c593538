// Fuzz target: one client request payload through the machine's decoder and
// frame server. A request must either decode to exactly its op's fields or be
// refused with a protocol-error reply; the session below reads every decoded
// field the way the real sessions do, so a field the schema does not promise
// would be caught by the sanitizers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server.h"
#include "wire.h"
#include "wire_ops.h"

namespace {

class FieldReader final : public tarn::machine::Session {
 public:
  void Handle(tarn::wire::Op op, const tarn::wire::Fields& f, std::uint32_t& status, tarn::wire::Writer& out) override {
    const auto& schema = tarn::wire::kSchemas[static_cast<std::uint32_t>(op)].request;
    std::size_t ints = 0, strs = 0, blobs = 0;
    std::uint64_t sum = 0;
    for (char c : schema) {
      if (c == 'u' || c == 'q') sum += f.ints.at(ints++);
      if (c == 's') sum += f.strs.at(strs++).value_or(u"").size();
      if (c == 'b') sum += f.blobs.at(blobs++).size();
    }
    if (ints != f.ints.size() || strs != f.strs.size() || blobs != f.blobs.size()) __builtin_trap();
    status = static_cast<std::uint32_t>(sum);
    out.u32(status);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FieldReader session;
  std::string payload(reinterpret_cast<const char*>(data), size);
  std::string reply = tarn::machine::ServeFrame(session, payload);
  auto op = tarn::wire::PeekU32(reply, 0);
  auto status = tarn::wire::PeekU32(reply, 4);
  if (!op || !status) __builtin_trap();  // every request gets a reply with op and status
  return 0;
}
