// wire_ops.h - the operations a client may send, each with its request and
// reply message: the one statement of every field, from which the client's
// encoder, the machine's decoder and the schema strings follow (the field
// kinds are those of wire_codec.h). Ops that carry the same fields share a
// template instantiated per op, so that every op has a request type of its
// own. An optional pointer argument travels as a u32 presence flag before
// its value.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "wire_codec.h"

namespace tarn::wire {

// Every op after kHello, in wire number order (kNtCreateFile is 2). A new
// op goes at the end; the numbers of the others stay.
#define TARN_WIRE_REQUEST_OPS(X)                                                                                  \
  X(NtCreateFile) X(NtOpenFile) X(NtReadFile) X(NtWriteFile) X(NtDeviceIoControlFile) X(NtFsControlFile)        \
  X(NtQueryInformationFile) X(NtSetInformationFile) X(NtQueryVolumeInformationFile) X(NtClose) X(NtCreateKey)   \
  X(NtOpenKey) X(NtSetValueKey) X(NtQueryValueKey) X(NtDeleteKey) X(NtDeleteValueKey) X(NtEnumerateKey)         \
  X(NtEnumerateValueKey) X(NtCreateMutant) X(NtOpenMutant) X(NtReleaseMutant) X(NtOpenSymbolicLinkObject)      \
  X(NtQuerySymbolicLinkObject) X(NtQuerySystemTime) X(NtLoadDriver) X(NtUnloadDriver) X(DefineDosDevice)       \
  X(QueryDosDevice) X(ScOpenManager) X(ScCreateService) X(ScOpenService) X(ScStartService) X(ScQueryStatus)    \
  X(ScControl) X(ScDelete) X(ScClose) X(AdminText) X(AdminShutdown) X(AdminAddVolume) X(ShowDriveOnHost)     \
  X(NtFlushBuffersFile)

#define TARN_WIRE_ENUM(Name) k##Name,
enum class Op : std::uint32_t {
  kProtocolError = 0,  // only in replies
  kHello = 1,
  TARN_WIRE_REQUEST_OPS(TARN_WIRE_ENUM) kCount
};
#undef TARN_WIRE_ENUM

// What kAdminText returns.
enum class AdminTextKind : std::uint32_t { kStatus = 1, kDrives, kServices, kNamespace, kLog };

// --- Shared shapes ---------------------------------------------------------

struct NoFields {};

template <Op>
struct OnHandle {
  std::uint64_t handle;
};

// An open of a named object.
template <Op>
struct OpenByName {
  std::uint32_t access;
  ObjectAttributes object;
};

struct HandleReply {
  std::uint64_t handle;
};

struct IoStatusReply {
  std::uint32_t iosbStatus;
  std::uint64_t iosbInformation;
};

struct IoHandleReply {
  std::uint64_t handle;
  std::uint32_t iosbStatus;
  std::uint64_t iosbInformation;
};

// Data a call returns: in the connection's window (inWindow 1, with
// iosbInformation bytes) or in `data` (inWindow 0).
struct TransferReply {
  std::uint32_t iosbStatus;
  std::uint64_t iosbInformation;
  std::uint32_t inWindow;
  Bytes data;
};

struct QueryFileReply {
  std::uint32_t iosbStatus;
  std::uint64_t iosbInformation;
  Bytes data;
};

// A registry query: the length the whole answer needs and the part that fit.
struct KeyInformationReply {
  std::uint32_t resultLength;
  Bytes data;
};

struct ServiceStatusReply {
  std::uint32_t type;
  std::uint32_t state;
  std::uint32_t controlsAccepted;
  std::uint32_t win32Exit;
  std::uint32_t specificExit;
  std::uint32_t checkPoint;
  std::uint32_t waitHint;
};

struct TextReply {
  Bytes text;
};

// --- The connection's first message ----------------------------------------

// Sent with the transfer window's descriptor when the client has one.
//
// A process may serve several requests at once over more connections
// ("lanes") that join its session: a join names the session and carries the
// secret cookie the session's first hello was answered with, and is taken
// only from the very process of that session (the socket's peer pid, uid
// and gid). A joined lane acts in the same process (handle table,
// identity); bits and program of a join are ignored.
// 128 random bits: a guess over the socket has no chance, and the peer
// check stands behind it anyway.
inline constexpr std::size_t kLaneCookieSize = 16;
struct HelloRequest {
  std::uint32_t bits;  // 32, 64, or 0 for the machine's own
  std::uint32_t pidHint;
  String program;
  std::uint64_t joinSession = 0;  // 0: a new process; else the session a lane joins
  Bytes joinCookie = {};          // that session's cookie
  // 1: the window's file holds a request ring after the control page
  // (ring.h), for the first lane of a process only.
  std::uint32_t ring = 0;
  // 1: the write end of the window's pipe for large reads comes after the
  // window's descriptor.
  std::uint32_t pipe = 0;
};
struct HelloReply {
  std::uint32_t architecture;
  std::uint32_t bits;
  std::uint32_t wow64;
  std::uint32_t pid;
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t windowTaken;
  std::uint64_t session = 0;  // what a lane's join names (0: the machine takes no lanes)
  Bytes cookie = {};          // the session's secret: kLaneCookieSize bytes, empty in a join's reply
  std::uint32_t lanes = 1;    // how many connections the session may have, its first included
  // The ring's entries when the machine serves the ring (the reply then
  // carries the client's end of the ring's watch socket), else 0.
  std::uint32_t ring = 0;
  // 1 when the machine took the window's pipe.
  std::uint32_t pipe = 0;
};

// --- Files -----------------------------------------------------------------

struct NtCreateFileRequest {
  std::uint32_t access;
  ObjectAttributes object;
  std::uint32_t hasAllocation;
  std::uint64_t allocation;
  std::uint32_t fileAttributes;
  std::uint32_t share;
  std::uint32_t disposition;
  std::uint32_t options;
  Bytes ea;
};
using NtCreateFileReply = IoHandleReply;

struct NtOpenFileRequest {
  std::uint32_t access;
  ObjectAttributes object;
  std::uint32_t share;
  std::uint32_t options;
};
using NtOpenFileReply = IoHandleReply;

struct NtReadFileRequest {
  std::uint64_t handle;
  std::uint32_t hasOffset;
  std::uint64_t offset;
  std::uint32_t length;
  std::uint32_t hasKey;
  std::uint32_t key;
};
// TransferReply's fields, and how many bytes from the start of the data
// are in the window's pipe (the rest of what the window holds follows at
// the same offsets).
struct NtReadFileReply {
  std::uint32_t iosbStatus;
  std::uint64_t iosbInformation;
  std::uint32_t inWindow;
  Bytes data;
  std::uint32_t inPipe = 0;
};

// The data travels in `data`, or in the window when windowLength is not 0.
struct NtWriteFileRequest {
  std::uint64_t handle;
  std::uint32_t hasOffset;
  std::uint64_t offset;
  Bytes data;
  std::uint32_t hasKey;
  std::uint32_t key;
  std::uint32_t windowLength;
};
using NtWriteFileReply = IoStatusReply;

template <Op>
struct ControlRequest {
  std::uint64_t handle;
  std::uint32_t code;
  std::uint32_t hasInput;
  Bytes input;
  std::uint32_t hasOutput;
  std::uint32_t outputLength;
};
using NtDeviceIoControlFileRequest = ControlRequest<Op::kNtDeviceIoControlFile>;
using NtDeviceIoControlFileReply = TransferReply;
using NtFsControlFileRequest = ControlRequest<Op::kNtFsControlFile>;
using NtFsControlFileReply = TransferReply;

template <Op>
struct QueryFileRequest {
  std::uint64_t handle;
  std::uint32_t length;
  std::uint32_t infoClass;
};
using NtQueryInformationFileRequest = QueryFileRequest<Op::kNtQueryInformationFile>;
using NtQueryInformationFileReply = QueryFileReply;
using NtQueryVolumeInformationFileRequest = QueryFileRequest<Op::kNtQueryVolumeInformationFile>;
using NtQueryVolumeInformationFileReply = QueryFileReply;

struct NtSetInformationFileRequest {
  std::uint64_t handle;
  Bytes data;
  std::uint32_t infoClass;
};
using NtSetInformationFileReply = IoStatusReply;

using NtCloseRequest = OnHandle<Op::kNtClose>;
using NtCloseReply = NoFields;

using NtFlushBuffersFileRequest = OnHandle<Op::kNtFlushBuffersFile>;
using NtFlushBuffersFileReply = IoStatusReply;

// --- Registry --------------------------------------------------------------

struct NtCreateKeyRequest {
  std::uint32_t access;
  ObjectAttributes object;
  std::uint32_t titleIndex;
  String keyClass;
  std::uint32_t options;
};
struct NtCreateKeyReply {
  std::uint64_t handle;
  std::uint32_t disposition;
};

using NtOpenKeyRequest = OpenByName<Op::kNtOpenKey>;
using NtOpenKeyReply = HandleReply;

struct NtSetValueKeyRequest {
  std::uint64_t handle;
  String valueName;
  std::uint32_t titleIndex;
  std::uint32_t type;
  Bytes data;
};
using NtSetValueKeyReply = NoFields;

struct NtQueryValueKeyRequest {
  std::uint64_t handle;
  String valueName;
  std::uint32_t infoClass;
  std::uint32_t length;
};
using NtQueryValueKeyReply = KeyInformationReply;

using NtDeleteKeyRequest = OnHandle<Op::kNtDeleteKey>;
using NtDeleteKeyReply = NoFields;

struct NtDeleteValueKeyRequest {
  std::uint64_t handle;
  String valueName;
};
using NtDeleteValueKeyReply = NoFields;

template <Op>
struct EnumerateRequest {
  std::uint64_t handle;
  std::uint32_t index;
  std::uint32_t infoClass;
  std::uint32_t length;
};
using NtEnumerateKeyRequest = EnumerateRequest<Op::kNtEnumerateKey>;
using NtEnumerateKeyReply = KeyInformationReply;
using NtEnumerateValueKeyRequest = EnumerateRequest<Op::kNtEnumerateValueKey>;
using NtEnumerateValueKeyReply = KeyInformationReply;

// --- Mutants, links, time, drivers, DOS devices ----------------------------

// An unnamed mutant is sent with a NULL name and no root.
struct NtCreateMutantRequest {
  std::uint32_t access;
  ObjectAttributes object;
  std::uint32_t initialOwner;
};
using NtCreateMutantReply = HandleReply;

using NtOpenMutantRequest = OpenByName<Op::kNtOpenMutant>;
using NtOpenMutantReply = HandleReply;

using NtReleaseMutantRequest = OnHandle<Op::kNtReleaseMutant>;
struct NtReleaseMutantReply {
  std::uint32_t previousCount;
};

using NtOpenSymbolicLinkObjectRequest = OpenByName<Op::kNtOpenSymbolicLinkObject>;
using NtOpenSymbolicLinkObjectReply = HandleReply;

struct NtQuerySymbolicLinkObjectRequest {
  std::uint64_t handle;
  std::uint32_t bufferBytes;
};
struct NtQuerySymbolicLinkObjectReply {
  String target;
  std::uint32_t returnedLength;
};

struct NtQuerySystemTimeRequest {};
struct NtQuerySystemTimeReply {
  std::uint64_t time;
};

template <Op>
struct DriverRequest {
  String serviceKey;
};
using NtLoadDriverRequest = DriverRequest<Op::kNtLoadDriver>;
using NtLoadDriverReply = NoFields;
using NtUnloadDriverRequest = DriverRequest<Op::kNtUnloadDriver>;
using NtUnloadDriverReply = NoFields;

struct DefineDosDeviceRequest {
  std::uint32_t flags;
  String deviceName;
  String target;
};
using DefineDosDeviceReply = NoFields;

struct QueryDosDeviceRequest {
  String deviceName;
  std::uint32_t maxChars;
};
// The list with its NULs.
struct QueryDosDeviceReply {
  String list;
  std::uint32_t returnedChars;
};

// --- Service control manager -----------------------------------------------

struct ScOpenManagerRequest {
  String machine;
  String database;
  std::uint32_t access;
};
using ScOpenManagerReply = HandleReply;

struct ScCreateServiceRequest {
  std::uint64_t manager;
  String name;
  String display;
  std::uint32_t access;
  std::uint32_t type;
  std::uint32_t start;
  std::uint32_t errorControl;
  String path;
  String group;
  std::uint32_t wantTag;
  String dependencies;
  String startName;
  String password;
};
struct ScCreateServiceReply {
  std::uint64_t handle;
  std::uint32_t tag;
};

struct ScOpenServiceRequest {
  std::uint64_t manager;
  String name;
  std::uint32_t access;
};
using ScOpenServiceReply = HandleReply;

using ScStartServiceRequest = OnHandle<Op::kScStartService>;
struct ScStartServiceReply {
  std::uint32_t ntStatus;
};

using ScQueryStatusRequest = OnHandle<Op::kScQueryStatus>;
using ScQueryStatusReply = ServiceStatusReply;

struct ScControlRequest {
  std::uint64_t service;
  std::uint32_t control;
};
using ScControlReply = ServiceStatusReply;

using ScDeleteRequest = OnHandle<Op::kScDelete>;
using ScDeleteReply = NoFields;
using ScCloseRequest = OnHandle<Op::kScClose>;
using ScCloseReply = NoFields;

// --- The machine itself ----------------------------------------------------

struct AdminTextRequest {
  std::uint32_t which;  // an AdminTextKind
};
using AdminTextReply = TextReply;

struct AdminShutdownRequest {};
using AdminShutdownReply = NoFields;

// Letter, type word, "dir" or "file", host path -> message.
struct AdminAddVolumeRequest {
  String letter;
  String type;
  String kind;
  Bytes hostPath;
};
using AdminAddVolumeReply = TextReply;

// Drive letter -> the host folder that shows it (UTF-8).
struct ShowDriveOnHostRequest {
  std::uint32_t letter;
};
struct ShowDriveOnHostReply {
  Bytes folder;
};

// --- Tables that follow from the messages -----------------------------------

// The op and reply of a request type.
template <class Request>
struct OpTraits;
template <>
struct OpTraits<HelloRequest> {
  static constexpr Op kOp = Op::kHello;
  using Reply = HelloReply;
};
#define TARN_WIRE_TRAITS(Name)                   \
  template <>                                    \
  struct OpTraits<Name##Request> {               \
    static constexpr Op kOp = Op::k##Name;       \
    using Reply = Name##Reply;                   \
  };
TARN_WIRE_REQUEST_OPS(TARN_WIRE_TRAITS)
#undef TARN_WIRE_TRAITS

template <class Request>
using ReplyOf = typename OpTraits<Request>::Reply;

// One decoded request of any op (never the hello, never empty once decoded).
#define TARN_WIRE_ALTERNATIVE(Name) , Name##Request
using Request = std::variant<std::monostate TARN_WIRE_REQUEST_OPS(TARN_WIRE_ALTERNATIVE)>;
#undef TARN_WIRE_ALTERNATIVE

struct OpSchema {
  std::string_view request;
  std::string_view reply;  // after op and status
};

// Indexed by Op.
#define TARN_WIRE_SCHEMA(Name) {kSchema<Name##Request>, kSchema<Name##Reply>},
inline constexpr OpSchema kSchemas[] = {
    {"", ""},
    {kSchema<HelloRequest>, kSchema<HelloReply>},
    TARN_WIRE_REQUEST_OPS(TARN_WIRE_SCHEMA)};
#undef TARN_WIRE_SCHEMA

static_assert(sizeof(kSchemas) / sizeof(kSchemas[0]) == static_cast<std::size_t>(Op::kCount),
              "one schema per op");

[[nodiscard]] inline const OpSchema* SchemaOf(std::uint32_t op) {
  if (op == 0 || op >= static_cast<std::uint32_t>(Op::kCount)) return nullptr;
  return &kSchemas[op];
}

// Decodes the fields of a request whose op (already read) is `op`. Empty
// when the op is not a request or the fields do not match.
[[nodiscard]] std::optional<Request> DecodeRequestFields(Op op, std::string_view payload, std::size_t skip);

}  // namespace tarn::wire
