// session.cpp - runs the requests of one client process in the kernel: every
// request executes under a ProcessScope for the client's process, so the
// kernel acts with its handle table and its file-system identity.
#include "session.h"

#include "tarn/spin.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#define TARN_NTSYSCALL_KERNEL 1
#include "ntsyscall.h"
#include "nt_strings.h"
#include "scm.h"
#include "tarn/kernel.h"
#ifdef TARN_HAVE_HOSTVIEW
#include "tarn/hostview.h"
#endif

namespace tarn::machine {
namespace k = tarn::kernel;
using wire::Op;
using wire::Writer;

namespace {

constexpr std::uint32_t kMachineX86 = 0;
constexpr std::uint32_t kMachineX64 = 9;

std::uint32_t U(NTSTATUS s) { return static_cast<std::uint32_t>(s); }

// Data that a call hands back: whole on success and on a warning (such as
// STATUS_BUFFER_OVERFLOW, which returns the part that fits), none on error.
std::string_view Returned(NTSTATUS s, const std::string& buf, std::uint64_t n) {
  if (NT_ERROR(s)) return {};
  return std::string_view(buf).substr(0, std::min<std::uint64_t>(n, buf.size()));
}

// Information classes travel as numbers; only the ones the enums name may
// become enum values (anything else would not be a value of the type).
bool ValidFileClass(std::uint32_t c) { return c >= 1 && c < FileMaximumInformation; }
bool ValidVolumeClass(std::uint32_t c) { return c >= 1 && c < FileFsMaximumInformation; }
bool ValidKeyClass(std::uint32_t c) { return c <= KeyFullInformation; }
bool ValidValueClass(std::uint32_t c) { return c <= KeyValuePartialInformation; }

ObjAttr Attributes(const wire::ObjectAttributes& oa) { return ObjAttr(oa.root, oa.attributes, oa.name); }

// The NT system services run in the client's process (its handles, its
// identity); the service manager and the machine's own ops do not. Named
// one by one, so that an op added later is a system service by default.
constexpr bool RunsInProcess(Op op) {
  switch (op) {
    case Op::kScOpenManager:
    case Op::kScCreateService:
    case Op::kScOpenService:
    case Op::kScStartService:
    case Op::kScQueryStatus:
    case Op::kScControl:
    case Op::kScDelete:
    case Op::kScClose:
    case Op::kAdminText:
    case Op::kAdminShutdown:
    case Op::kAdminAddVolume:
    case Op::kShowDriveOnHost:
      return false;
    default:
      return true;
  }
}

// What the lanes of one client process share. The last lane to go (the
// server makes that the process's first) ends the kernel process.
struct ProcessState {
  ProcessState(Machine& m, k::ProcessRef p, bool isAdmin)
      : machine(m), process(std::move(p)), sc(m.Services(), isAdmin), admin(isAdmin) {}
  ~ProcessState() { k::DestroyClientProcess(process); }
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  Machine& machine;
  const k::ProcessRef process;  // its handle table locks itself
  ScHandles sc;                 // locks itself
  const bool admin;
};

// One lane of a client process: requests of different lanes run at the same
// time, so everything a request changes is either the lane's own (window,
// transfer buffer) or locked where it lives (the handle table, the service
// handles, the kernel's objects); the process scope is the serving thread's.
class ClientSession final : public Session {
 public:
  ClientSession(std::shared_ptr<ProcessState> state, wire::Window window)
      : state_(std::move(state)),
        machine_(state_->machine),
        process_(state_->process),
        sc_(state_->sc),
        admin_(state_->admin),
        window_(std::move(window)) {}

  [[nodiscard]] bool SpinForNext() const override { return !largeTransfer_; }

  [[nodiscard]] const wire::Window* SharedWindow() const override { return window_.valid() ? &window_ : nullptr; }

  [[nodiscard]] std::unique_ptr<Session> Join(wire::Window window) override {
    return std::make_unique<ClientSession>(state_, std::move(window));
  }

  std::uint32_t Handle(const wire::Request& request, Writer& out) override {
    largeTransfer_ = false;
    return Dispatch(request, out, [this](const auto& in, auto& reply) -> std::uint32_t {
      if constexpr (RunsInProcess(wire::OpTraits<std::decay_t<decltype(in)>>::kOp)) {
        k::ProcessScope scope(process_);
        if (!scope.Acting()) return U(STATUS_ACCESS_DENIED);
        return U(On(in, reply));
      } else {
        return On(in, reply);
      }
    });
  }

 private:
  // --- Files ---------------------------------------------------------------

  NTSTATUS On(const wire::NtCreateFileRequest& in, wire::NtCreateFileReply& out) {
    ObjAttr oa = Attributes(in.object);
    LARGE_INTEGER alloc;
    alloc.QuadPart = static_cast<LONGLONG>(in.allocation);
    std::string ea(in.ea.view());
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = k::NtCreateFile(&h, in.access, oa.get(), &iosb, in.hasAllocation ? &alloc : nullptr,
                                 in.fileAttributes, in.share, in.disposition, in.options,
                                 ea.empty() ? nullptr : ea.data(), static_cast<ULONG>(ea.size()));
    out = {.handle = FromHandle(h), .iosbStatus = U(iosb.Status), .iosbInformation = iosb.Information};
    return s;
  }

  NTSTATUS On(const wire::NtOpenFileRequest& in, wire::NtOpenFileReply& out) {
    ObjAttr oa = Attributes(in.object);
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = k::NtOpenFile(&h, in.access, oa.get(), &iosb, in.share, in.options);
    out = {.handle = FromHandle(h), .iosbStatus = U(iosb.Status), .iosbInformation = iosb.Information};
    return s;
  }

  NTSTATUS On(const wire::NtReadFileRequest& in, wire::NtReadFileReply& out) {
    largeTransfer_ = in.length > tarn::kSpinTransferLimit;
    if (in.length > wire::kMaxTransfer) {
      out.iosbStatus = U(STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
    }
    // Into the shared window when it is large enough, else into a buffer
    // that travels in the reply.
    bool viaWindow = window_.valid() && in.length <= window_.size();
    char* target = viaWindow ? window_.data() : nullptr;
    if (!viaWindow) {
      buffer_.resize(in.length);
      target = buffer_.data();
    }
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(in.offset);
    ULONG key = in.key;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s;
    // The client waits on the progress word for exactly these reads: it
    // gets the chunks as they come, or kProgressWhole, and kProgressDone at
    // the end.
    const wire::Pipeline how = window_.pipeline();
    if (viaWindow && how == wire::Pipeline::kReadPipe && window_.pipe() >= 0 && window_.PipeEmpty()) {
      // A host file's bytes go into the pipe while it takes them, the rest
      // into the window; anything else comes whole in the window. A pipe
      // with bytes in it (a client that did not read them) is not used.
      PipeMover mover(window_.pipe());
      s = k::NtReadFilePaced(ToHandle(in.handle), &iosb, target, in.length, in.hasOffset ? &at : nullptr, 0, false,
                             mover);
      out.inPipe = static_cast<std::uint32_t>(std::min<std::uint64_t>(mover.moved, iosb.Information));
    } else if (viaWindow && (how == wire::Pipeline::kRead || how == wire::Pipeline::kReadDisks) &&
               in.length >= wire::kPipelineMinimum) {
      WindowProgress progress(window_);
      s = k::NtReadFilePaced(ToHandle(in.handle), &iosb, target, in.length, in.hasOffset ? &at : nullptr,
                             wire::kPipelineChunk, how == wire::Pipeline::kReadDisks, progress);
      if (!progress.whole) window_.Publish(wire::kProgressDone);
    } else {
      s = k::NtReadFile(ToHandle(in.handle), nullptr, nullptr, nullptr, &iosb, target, in.length,
                        in.hasOffset ? &at : nullptr, in.hasKey ? &key : nullptr);
    }
    out.iosbStatus = U(iosb.Status);
    out.iosbInformation = iosb.Information;
    out.inWindow = viaWindow ? 1 : 0;
    if (!viaWindow) out.data = Returned(s, buffer_, iosb.Information);
    return s;
  }

  // A read's bytes spliced from the host file into the client's pipe, never
  // waiting for room there: what does not fit goes into the window.
  struct PipeMover final : k::TransferPacer {
    explicit PipeMover(int p) : pipe(p) {}
    long Move(int fd, std::int64_t offset, std::size_t want) override {
      for (;;) {
        loff_t from = offset;
        ssize_t n = ::splice(fd, &from, pipe, nullptr, want, SPLICE_F_NONBLOCK);
        if (n >= 0) {
          moved += static_cast<std::size_t>(n);
          return static_cast<long>(n);
        }
        if (errno != EINTR) return -1;
      }
    }
    const int pipe;
    std::size_t moved = 0;
  };

  // A read's chunks announced in the window's progress word as they come.
  struct WindowProgress final : k::TransferPacer {
    explicit WindowProgress(const wire::Window& w) : window(w) {}
    void BytesReady(std::size_t bytes) override { window.Publish(static_cast<std::uint32_t>(bytes)); }
    void Whole() override {
      whole = true;
      window.Publish(wire::kProgressWhole);
    }
    const wire::Window& window;
    bool whole = false;
  };

  NTSTATUS On(const wire::NtWriteFileRequest& in, wire::NtWriteFileReply& out) {
    std::uint32_t inWindow = in.windowLength;
    largeTransfer_ = inWindow > tarn::kSpinTransferLimit || in.data.size() > tarn::kSpinTransferLimit;
    if (inWindow != 0 && (!window_.valid() || inWindow > window_.size() || !in.data.empty())) {
      out.iosbStatus = U(STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
    }
    char* source = window_.valid() ? window_.data() : nullptr;
    if (inWindow == 0) {
      buffer_.assign(in.data.view());
      source = buffer_.data();
    }
    ULONG length = inWindow != 0 ? inWindow : static_cast<ULONG>(buffer_.size());
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(in.offset);
    ULONG key = in.key;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s;
    if (inWindow >= wire::kPipelineMinimum && window_.pipeline() == wire::Pipeline::kWrite) {
      // The client is still copying the bytes into the window. This thread
      // has been running beside it all along (no wake-up to place it near
      // the bytes), and the client's next write comes within a chunk's copy:
      // spin for it, so that it finds the doorbell open.
      largeTransfer_ = false;
      WindowFeed feed(window_, length);
      s = k::NtWriteFilePaced(ToHandle(in.handle), &iosb, source, length, in.hasOffset ? &at : nullptr, feed);
    } else {
      s = k::NtWriteFile(ToHandle(in.handle), nullptr, nullptr, nullptr, &iosb, source, length,
                         in.hasOffset ? &at : nullptr, in.hasKey ? &key : nullptr);
    }
    out = {.iosbStatus = U(iosb.Status), .iosbInformation = iosb.Information};
    return s;
  }

  // The bytes of a pipelined write as the client announces them in the
  // window's write progress word.
  class WindowFeed final : public k::TransferPacer {
   public:
    WindowFeed(const wire::Window& window, std::size_t length) : window_(window), length_(length) {}
    std::size_t AwaitBytes(std::size_t have) override {
      if (std::min<std::size_t>(last_, length_) > have) return std::min<std::size_t>(last_, length_);
      for (;;) {
        std::uint32_t now = window_.AwaitFeed(last_, 5);
        if (now != last_) {
          last_ = now;
          if (std::min<std::size_t>(now, length_) > have) return std::min<std::size_t>(now, length_);
          continue;
        }
        // No news for a while: a client that went away (or sent another
        // request, which it must not do now) leaves the write there.
        if (window_.PeerStirred()) return have;
      }
    }

   private:
    const wire::Window& window_;
    const std::size_t length_;
    std::uint32_t last_ = 0;
  };

  template <Op kOp>
  NTSTATUS On(const wire::ControlRequest<kOp>& in, wire::TransferReply& out) {
    if (in.outputLength > wire::kMaxTransfer) {
      out.iosbStatus = U(STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
    }
    // The input is copied: a driver parses it, and the client must not
    // be able to change it under the driver's feet.
    std::string input(in.input.view());
    bool viaWindow = window_.valid() && in.hasOutput != 0 && in.outputLength <= window_.size();
    char* target = viaWindow ? window_.data() : nullptr;
    if (!viaWindow) {
      buffer_.assign(in.outputLength, '\0');
      target = buffer_.data();
    } else {
      std::memset(target, 0, in.outputLength);
    }
    PVOID inPtr = in.hasInput ? input.data() : nullptr;
    PVOID outPtr = in.hasOutput ? target : nullptr;
    auto call = kOp == Op::kNtDeviceIoControlFile ? k::NtDeviceIoControlFile : k::NtFsControlFile;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = call(ToHandle(in.handle), nullptr, nullptr, nullptr, &iosb, in.code, inPtr,
                      static_cast<ULONG>(input.size()), outPtr, in.hasOutput ? in.outputLength : 0);
    out.iosbStatus = U(iosb.Status);
    out.iosbInformation = iosb.Information;
    out.inWindow = viaWindow ? 1 : 0;
    if (!viaWindow) out.data = Returned(s, buffer_, iosb.Information);
    return s;
  }

  NTSTATUS On(const wire::NtQueryInformationFileRequest& in, wire::QueryFileReply& out) {
    if (!ValidFileClass(in.infoClass)) return STATUS_INVALID_INFO_CLASS;
    return QueryFile(in.length, out, [&](IO_STATUS_BLOCK* iosb) {
      return k::NtQueryInformationFile(ToHandle(in.handle), iosb, buffer_.data(), in.length,
                                       static_cast<FILE_INFORMATION_CLASS>(in.infoClass));
    });
  }

  NTSTATUS On(const wire::NtQueryVolumeInformationFileRequest& in, wire::QueryFileReply& out) {
    if (!ValidVolumeClass(in.infoClass)) return STATUS_INVALID_INFO_CLASS;
    return QueryFile(in.length, out, [&](IO_STATUS_BLOCK* iosb) {
      return k::NtQueryVolumeInformationFile(ToHandle(in.handle), iosb, buffer_.data(), in.length,
                                             static_cast<FS_INFORMATION_CLASS>(in.infoClass));
    });
  }

  // A query into a buffer of `length` bytes that returns the part filled.
  template <class Query>
  NTSTATUS QueryFile(std::uint32_t length, wire::QueryFileReply& out, Query&& query) {
    if (length > wire::kMaxTransfer) {
      out.iosbStatus = U(STATUS_INVALID_PARAMETER);
      return STATUS_INVALID_PARAMETER;
    }
    buffer_.assign(length, '\0');
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = query(&iosb);
    out = {.iosbStatus = U(iosb.Status),
           .iosbInformation = iosb.Information,
           .data = Returned(s, buffer_, iosb.Information)};
    return s;
  }

  NTSTATUS On(const wire::NtSetInformationFileRequest& in, wire::NtSetInformationFileReply& out) {
    if (!ValidFileClass(in.infoClass)) return STATUS_INVALID_INFO_CLASS;
    buffer_.assign(in.data.view());
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = k::NtSetInformationFile(ToHandle(in.handle), &iosb, buffer_.data(),
                                         static_cast<ULONG>(buffer_.size()),
                                         static_cast<FILE_INFORMATION_CLASS>(in.infoClass));
    out = {.iosbStatus = U(iosb.Status), .iosbInformation = iosb.Information};
    return s;
  }

  NTSTATUS On(const wire::NtCloseRequest& in, wire::NoFields&) { return k::NtClose(ToHandle(in.handle)); }

  NTSTATUS On(const wire::NtFlushBuffersFileRequest& in, wire::NtFlushBuffersFileReply& out) {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS s = k::NtFlushBuffersFile(ToHandle(in.handle), &iosb);
    out = {.iosbStatus = U(iosb.Status), .iosbInformation = iosb.Information};
    return s;
  }

  // --- Registry ------------------------------------------------------------

  NTSTATUS On(const wire::NtCreateKeyRequest& in, wire::NtCreateKeyReply& out) {
    ObjAttr oa = Attributes(in.object);
    UStr cls(in.keyClass);
    HANDLE h = nullptr;
    ULONG disposition = 0;
    NTSTATUS s = k::NtCreateKey(&h, in.access, oa.get(), in.titleIndex, cls.get(), in.options, &disposition);
    out = {.handle = FromHandle(h), .disposition = disposition};
    return s;
  }

  NTSTATUS On(const wire::NtOpenKeyRequest& in, wire::HandleReply& out) { return Open(k::NtOpenKey, in, out); }
  NTSTATUS On(const wire::NtOpenMutantRequest& in, wire::HandleReply& out) { return Open(k::NtOpenMutant, in, out); }
  NTSTATUS On(const wire::NtOpenSymbolicLinkObjectRequest& in, wire::HandleReply& out) {
    return Open(k::NtOpenSymbolicLinkObject, in, out);
  }

  template <Op kOp>
  NTSTATUS Open(NTSTATUS (*open)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES), const wire::OpenByName<kOp>& in,
                wire::HandleReply& out) {
    ObjAttr oa = Attributes(in.object);
    HANDLE h = nullptr;
    NTSTATUS s = open(&h, in.access, oa.get());
    out.handle = FromHandle(h);
    return s;
  }

  NTSTATUS On(const wire::NtSetValueKeyRequest& in, wire::NoFields&) {
    UStr name(in.valueName);
    buffer_.assign(in.data.view());
    return k::NtSetValueKey(ToHandle(in.handle), name.get(), in.titleIndex, in.type,
                            buffer_.empty() ? nullptr : buffer_.data(), static_cast<ULONG>(buffer_.size()));
  }

  NTSTATUS On(const wire::NtQueryValueKeyRequest& in, wire::KeyInformationReply& out) {
    if (!ValidValueClass(in.infoClass)) return STATUS_INVALID_INFO_CLASS;
    if (in.length > wire::kMaxTransfer) return STATUS_INVALID_PARAMETER;
    UStr name(in.valueName);
    buffer_.assign(in.length, '\0');
    ULONG result = 0;
    NTSTATUS s = k::NtQueryValueKey(ToHandle(in.handle), name.get(),
                                    static_cast<KEY_VALUE_INFORMATION_CLASS>(in.infoClass),
                                    in.length ? buffer_.data() : nullptr, in.length, &result);
    out = {.resultLength = result, .data = Returned(s, buffer_, result)};
    return s;
  }

  NTSTATUS On(const wire::NtDeleteKeyRequest& in, wire::NoFields&) { return k::NtDeleteKey(ToHandle(in.handle)); }

  NTSTATUS On(const wire::NtDeleteValueKeyRequest& in, wire::NoFields&) {
    UStr name(in.valueName);
    return k::NtDeleteValueKey(ToHandle(in.handle), name.get());
  }

  NTSTATUS On(const wire::NtEnumerateKeyRequest& in, wire::KeyInformationReply& out) {
    if (!ValidKeyClass(in.infoClass)) return STATUS_INVALID_INFO_CLASS;
    return Enumerate(in.length, out, [&](PVOID buffer, ULONG* result) {
      return k::NtEnumerateKey(ToHandle(in.handle), in.index, static_cast<KEY_INFORMATION_CLASS>(in.infoClass),
                               buffer, in.length, result);
    });
  }

  NTSTATUS On(const wire::NtEnumerateValueKeyRequest& in, wire::KeyInformationReply& out) {
    if (!ValidValueClass(in.infoClass)) return STATUS_INVALID_INFO_CLASS;
    return Enumerate(in.length, out, [&](PVOID buffer, ULONG* result) {
      return k::NtEnumerateValueKey(ToHandle(in.handle), in.index,
                                    static_cast<KEY_VALUE_INFORMATION_CLASS>(in.infoClass), buffer, in.length,
                                    result);
    });
  }

  template <class Call>
  NTSTATUS Enumerate(std::uint32_t length, wire::KeyInformationReply& out, Call&& call) {
    if (length > wire::kMaxTransfer) return STATUS_INVALID_PARAMETER;
    buffer_.assign(length, '\0');
    ULONG result = 0;
    NTSTATUS s = call(length ? buffer_.data() : nullptr, &result);
    out = {.resultLength = result, .data = Returned(s, buffer_, result)};
    return s;
  }

  // --- Mutants, links, time, drivers, DOS devices --------------------------

  NTSTATUS On(const wire::NtCreateMutantRequest& in, wire::HandleReply& out) {
    // An unnamed mutant is sent with a NULL name and no root.
    bool named = in.object.name.has_value() || in.object.root != 0;
    ObjAttr oa = Attributes(in.object);
    HANDLE h = nullptr;
    NTSTATUS s = k::NtCreateMutant(&h, in.access, named ? oa.get() : nullptr, in.initialOwner != 0);
    out.handle = FromHandle(h);
    return s;
  }

  NTSTATUS On(const wire::NtReleaseMutantRequest& in, wire::NtReleaseMutantReply& out) {
    LONG previous = 0;
    NTSTATUS s = k::NtReleaseMutant(ToHandle(in.handle), &previous);
    out.previousCount = static_cast<std::uint32_t>(previous);
    return s;
  }

  NTSTATUS On(const wire::NtQuerySymbolicLinkObjectRequest& in, wire::NtQuerySymbolicLinkObjectReply& out) {
    // The target goes into a UNICODE_STRING, whose byte count is a USHORT:
    // 0xFFFE is its largest even value (a larger buffer gains nothing).
    std::uint32_t max = std::min<std::uint32_t>(in.bufferBytes, 0xFFFE);
    std::u16string target(max / 2, u'\0');
    UNICODE_STRING us{0, static_cast<USHORT>(target.size() * 2), target.data()};
    ULONG returned = 0;
    NTSTATUS s = k::NtQuerySymbolicLinkObject(ToHandle(in.handle), &us, &returned);
    if (NT_SUCCESS(s)) target.resize(std::min<std::size_t>(us.Length / 2, target.size()));
    out = {.target = NT_SUCCESS(s) ? wire::String(std::move(target)) : std::nullopt, .returnedLength = returned};
    return s;
  }

  NTSTATUS On(const wire::NtQuerySystemTimeRequest&, wire::NtQuerySystemTimeReply& out) {
    LARGE_INTEGER t{};
    NTSTATUS s = k::NtQuerySystemTime(&t);
    out.time = static_cast<std::uint64_t>(t.QuadPart);
    return s;
  }

  // Drivers are loaded by the service control manager for the machine's
  // administrators; a client asking directly needs the same standing.
  NTSTATUS On(const wire::NtLoadDriverRequest& in, wire::NoFields&) {
    if (!admin_) return STATUS_PRIVILEGE_NOT_HELD;
    UStr name(in.serviceKey);
    return k::NtLoadDriver(name.get());
  }

  NTSTATUS On(const wire::NtUnloadDriverRequest& in, wire::NoFields&) {
    if (!admin_) return STATUS_PRIVILEGE_NOT_HELD;
    UStr name(in.serviceKey);
    return k::NtUnloadDriver(name.get());
  }

  NTSTATUS On(const wire::DefineDosDeviceRequest& in, wire::NoFields&) {
    UStr name(in.deviceName), target(in.target);
    return k::DefineDosDevice(in.flags, name.get(), target.get());
  }

  NTSTATUS On(const wire::QueryDosDeviceRequest& in, wire::QueryDosDeviceReply& out) {
    UStr name(in.deviceName);
    // The list travels as one wire string, which holds kMaxString units:
    // a larger buffer would only be cut on the way back.
    std::uint32_t max = std::min<std::uint32_t>(in.maxChars, wire::kMaxString);
    std::u16string list(max, u'\0');
    ULONG returned = 0;
    NTSTATUS s = k::QueryDosDevice(name.get(), list.data(), max, &returned);
    if (NT_SUCCESS(s)) list.resize(std::min<std::size_t>(returned, list.size()));
    out = {.list = NT_SUCCESS(s) ? wire::String(std::move(list)) : std::nullopt, .returnedChars = returned};
    return s;
  }

  // --- Service control manager (Win32 error codes) -------------------------

  std::uint32_t On(const wire::ScOpenManagerRequest& in, wire::HandleReply& out) {
    return sc_.OpenManager(in.machine, in.database, in.access, out.handle);
  }

  std::uint32_t On(const wire::ScCreateServiceRequest& in, wire::ScCreateServiceReply& out) {
    CreateServiceArgs a;
    a.nullName = !in.name;
    a.name = in.name.value_or(u"");
    a.display = in.display.value_or(u"");
    a.access = in.access;
    a.type = in.type;
    a.start = in.start;
    a.errorControl = in.errorControl;
    a.nullPath = !in.path;
    a.path = in.path.value_or(u"");
    a.group = in.group.value_or(u"");
    a.wantTag = in.wantTag != 0;
    a.dependencies = in.dependencies.value_or(u"");
    a.startName = in.startName.value_or(u"");
    a.password = in.password.value_or(u"");
    return sc_.CreateService(in.manager, a, out.handle);
  }

  std::uint32_t On(const wire::ScOpenServiceRequest& in, wire::HandleReply& out) {
    return sc_.OpenService(in.manager, in.name, in.access, out.handle);
  }

  std::uint32_t On(const wire::ScStartServiceRequest& in, wire::ScStartServiceReply& out) {
    NTSTATUS nt = STATUS_SUCCESS;
    std::uint32_t e = sc_.Start(in.handle, nt);
    out.ntStatus = U(nt);
    return e;
  }

  std::uint32_t On(const wire::ScQueryStatusRequest& in, wire::ServiceStatusReply& out) {
    ServiceStatus st;
    std::uint32_t e = sc_.Query(in.handle, st);
    out = StatusReply(st);
    return e;
  }

  std::uint32_t On(const wire::ScControlRequest& in, wire::ServiceStatusReply& out) {
    ServiceStatus st;
    std::uint32_t e = sc_.Control(in.service, in.control, st);
    out = StatusReply(st);
    return e;
  }

  static wire::ServiceStatusReply StatusReply(const ServiceStatus& st) {
    return {.type = st.type,
            .state = st.state,
            .controlsAccepted = st.controlsAccepted,
            .win32Exit = st.win32Exit,
            .specificExit = st.specificExit,
            .checkPoint = st.checkPoint,
            .waitHint = st.waitHint};
  }

  std::uint32_t On(const wire::ScDeleteRequest& in, wire::NoFields&) { return sc_.Delete(in.handle); }
  std::uint32_t On(const wire::ScCloseRequest& in, wire::NoFields&) { return sc_.Close(in.handle); }

  // --- The machine itself --------------------------------------------------

  std::uint32_t On(const wire::AdminTextRequest& in, wire::TextReply& out) {
    std::uint32_t status = 0;
    std::string text;
    switch (static_cast<wire::AdminTextKind>(in.which)) {
      case wire::AdminTextKind::kStatus: text = machine_.StatusText(); break;
      case wire::AdminTextKind::kDrives: text = machine_.DrivesText(); break;
      case wire::AdminTextKind::kServices: text = machine_.Services().ServicesText(); break;
      case wire::AdminTextKind::kNamespace: text = k::DumpNamespace(); break;
      case wire::AdminTextKind::kLog:
        // The log names every attached image file: the administrators' only.
        if (!admin_) return U(STATUS_ACCESS_DENIED);
        text = k::DebugLogLines();
        break;
      default: status = U(STATUS_INVALID_PARAMETER); break;
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    out.text = wire::Bytes::Own(std::move(text));
    return status;
  }

  std::uint32_t On(const wire::AdminShutdownRequest&, wire::NoFields&) {
    if (!admin_) return U(STATUS_ACCESS_DENIED);
    machine_.RequestShutdown();
    return 0;
  }

  std::uint32_t On(const wire::AdminAddVolumeRequest& in, wire::TextReply& out) {
    std::string message;
    std::uint32_t status;
    if (!admin_) {
      status = U(STATUS_ACCESS_DENIED);
      message = "only the machine's administrators add volumes";
    } else {
      status = machine_.AddVolume(in.letter.value_or(u""), in.type.value_or(u""), in.kind.value_or(u""),
                                  in.hostPath.str(), message);
    }
    out.text = wire::Bytes::Own(std::move(message));
    return status;
  }

  // The shell's open of a driver drive: the host view mounts it (for the
  // machine's administrators, when the machine may) or names its folder.
  std::uint32_t On(const wire::ShowDriveOnHostRequest& in, wire::ShowDriveOnHostReply& out) {
    std::string folder;
#ifdef TARN_HAVE_HOSTVIEW
    std::filesystem::path shown;
    if (in.letter < 128 && tarn::hostview::PrepareDrive(static_cast<char>(in.letter), &shown, admin_) !=
                               tarn::hostview::OpenResult::NotADrive) {
      folder = shown.string();
    }
#endif
    out.folder = wire::Bytes::Own(std::move(folder));
    return out.folder.empty() ? U(STATUS_OBJECT_NAME_NOT_FOUND) : 0;
  }

  const std::shared_ptr<ProcessState> state_;
  Machine& machine_;
  const k::ProcessRef& process_;
  ScHandles& sc_;
  const bool admin_;
  std::string buffer_;  // transfer buffer, reused between requests
  wire::Window window_;  // shared with the client; empty when it has none
  bool largeTransfer_ = false;  // the request just served moved more than a spin's worth
};

}  // namespace

SessionFactory MakeSessionFactory(Machine& machine) {
  return [&machine](const PeerIdentity& peer, std::uint32_t bits, const std::u16string& program, wire::Window window,
                    std::uint32_t& status, wire::HelloReply& reply) -> std::unique_ptr<Session> {
    bool x64 = machine.X64();
    if (bits == 0) bits = x64 ? 64 : 32;  // "native", as the admin tool asks
    if (bits != 32 && bits != 64) {
      status = U(STATUS_INVALID_PARAMETER);
      return nullptr;
    }
    if (!x64 && bits == 64) {
      status = U(STATUS_INVALID_IMAGE_FORMAT);  // a 64-bit program does not run on an x86 machine
      return nullptr;
    }
    if (!machine.Serves(peer.uid)) {
      status = U(STATUS_ACCESS_DENIED);
      return nullptr;
    }
    bool wow64 = x64 && bits == 32;
    k::Identity id{peer.uid, peer.gid, peer.pid, peer.groups, machine.IsAdmin(peer.uid)};
    k::ProcessRef p = k::CreateClientProcess(id, wow64);
    if (!p) {
      status = U(STATUS_INSUFFICIENT_RESOURCES);
      return nullptr;
    }
    reply = {.architecture = x64 ? kMachineX64 : kMachineX86,
             .bits = bits,
             .wow64 = wow64 ? 1u : 0u,
             .pid = static_cast<std::uint32_t>(peer.pid),
             .uid = peer.uid,
             .gid = peer.gid,
             .windowTaken = window.valid() ? 1u : 0u};
    status = 0;
    return std::make_unique<ClientSession>(
        std::make_shared<ProcessState>(machine, std::move(p), machine.IsAdmin(peer.uid)), std::move(window));
  };
}

}  // namespace tarn::machine
