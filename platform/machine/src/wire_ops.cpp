// wire_ops.cpp - decoding a request payload into the message of its op.
#include "wire_ops.h"

namespace tarn::wire {

std::optional<Request> DecodeRequestFields(Op op, std::string_view payload, std::size_t skip) {
  switch (op) {
#define TARN_WIRE_DECODE(Name)                                                 \
  case Op::k##Name:                                                            \
    if (auto m = Decode<Name##Request>(payload, skip, Keep::kView)) return Request(std::move(*m)); \
    return std::nullopt;
    TARN_WIRE_REQUEST_OPS(TARN_WIRE_DECODE)
#undef TARN_WIRE_DECODE
    default:
      return std::nullopt;
  }
}

}  // namespace tarn::wire
