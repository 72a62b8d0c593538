// session.cpp - runs the requests of one client process in the kernel: every
// request executes under a ProcessScope for the client's process, so the
// kernel acts with its handle table and its file-system identity.
#include "session.h"

#include <algorithm>
#include <cstring>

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
using wire::Fields;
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
bool ValidClass(Op op, const Fields& f) {
  switch (op) {
    case Op::kNtQueryInformationFile: return f.u(2) >= 1 && f.u(2) < FileMaximumInformation;
    case Op::kNtSetInformationFile: return f.u(1) >= 1 && f.u(1) < FileMaximumInformation;
    case Op::kNtQueryVolumeInformationFile: return f.u(2) >= 1 && f.u(2) < FileFsMaximumInformation;
    case Op::kNtQueryValueKey: return f.u(1) <= KeyValuePartialInformation;
    case Op::kNtEnumerateKey: return f.u(2) <= KeyFullInformation;
    case Op::kNtEnumerateValueKey: return f.u(2) <= KeyValuePartialInformation;
    default: return true;
  }
}

// The reply fields of `op` with every value zero or empty.
void EmptyReply(Op op, Writer& out) {
  for (char kind : wire::kSchemas[static_cast<std::uint32_t>(op)].reply) {
    if (kind == 'u') out.u32(0);
    if (kind == 'q') out.u64(0);
    if (kind == 's') out.str(std::optional<std::u16string_view>());
    if (kind == 'b') out.bytes("", 0);
  }
}

class ClientSession final : public Session {
 public:
  ClientSession(Machine& m, k::ProcessRef p, bool admin, wire::Window window)
      : machine_(m), process_(std::move(p)), sc_(m.Services(), admin), admin_(admin), window_(std::move(window)) {}
  ~ClientSession() override { k::DestroyClientProcess(process_); }

  void Handle(Op op, const Fields& f, std::uint32_t& status, Writer& out) override {
    switch (op) {
      case Op::kScOpenManager:
      case Op::kScCreateService:
      case Op::kScOpenService:
      case Op::kScStartService:
      case Op::kScQueryStatus:
      case Op::kScControl:
      case Op::kScDelete:
      case Op::kScClose:
        return HandleScm(op, f, status, out);
      case Op::kAdminText:
      case Op::kAdminShutdown:
      case Op::kAdminAddVolume:
        return HandleAdmin(op, f, status, out);
      case Op::kShowDriveOnHost:
        return HandleShowDrive(f, status, out);
      default: {
        k::ProcessScope scope(process_);
        return HandleNt(op, f, status, out);
      }
    }
  }

 private:
  void HandleNt(Op op, const Fields& f, std::uint32_t& status, Writer& out) {
    if (!ValidClass(op, f)) {
      status = U(STATUS_INVALID_INFO_CLASS);
      EmptyReply(op, out);
      return;
    }
    NTSTATUS s = STATUS_INVALID_SYSTEM_SERVICE;
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb{};
    switch (op) {
      case Op::kNtCreateFile: {
        ObjAttr oa(f.q(1), f.u(2), f.strs[0]);
        LARGE_INTEGER alloc;
        alloc.QuadPart = static_cast<LONGLONG>(f.q(4));
        std::string ea = f.blobs[0];
        s = k::NtCreateFile(&h, f.u(0), oa.get(), &iosb, f.u(3) ? &alloc : nullptr, f.u(5), f.u(6), f.u(7), f.u(8),
                            ea.empty() ? nullptr : ea.data(), static_cast<ULONG>(ea.size()));
        out.u64(FromHandle(h)).u32(U(iosb.Status)).u64(iosb.Information);
        break;
      }
      case Op::kNtOpenFile: {
        ObjAttr oa(f.q(1), f.u(2), f.strs[0]);
        s = k::NtOpenFile(&h, f.u(0), oa.get(), &iosb, f.u(3), f.u(4));
        out.u64(FromHandle(h)).u32(U(iosb.Status)).u64(iosb.Information);
        break;
      }
      case Op::kNtReadFile: {
        // handle, has-offset, offset, length, has-key, key
        std::uint32_t length = f.u(3);
        if (length > wire::kMaxTransfer) {
          s = STATUS_INVALID_PARAMETER;
          out.u32(U(s)).u64(0).u32(0).bytes("", 0);
          break;
        }
        // Into the shared window when it is large enough, else into a buffer
        // that travels in the reply.
        bool viaWindow = window_.valid() && length <= window_.size();
        char* target = viaWindow ? window_.data() : nullptr;
        if (!viaWindow) {
          buffer_.resize(length);
          target = buffer_.data();
        }
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(f.q(2));
        ULONG key = f.u(5);
        s = k::NtReadFile(ToHandle(f.q(0)), nullptr, nullptr, nullptr, &iosb, target, length, f.u(1) ? &at : nullptr,
                          f.u(4) ? &key : nullptr);
        out.u32(U(iosb.Status)).u64(iosb.Information).u32(viaWindow ? 1 : 0);
        if (viaWindow) out.bytes("", 0);
        else out.bytes(Returned(s, buffer_, iosb.Information));
        break;
      }
      case Op::kNtWriteFile: {
        // handle, has-offset, offset, data, has-key, key, length in the window
        std::uint32_t inWindow = f.u(5);
        if (inWindow != 0 && (!window_.valid() || inWindow > window_.size() || !f.blobs[0].empty())) {
          s = STATUS_INVALID_PARAMETER;
          out.u32(U(s)).u64(0);
          break;
        }
        char* source = window_.valid() ? window_.data() : nullptr;
        if (inWindow == 0) {
          buffer_ = f.blobs[0];
          source = buffer_.data();
        }
        ULONG length = inWindow != 0 ? inWindow : static_cast<ULONG>(buffer_.size());
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(f.q(2));
        ULONG key = f.u(4);
        s = k::NtWriteFile(ToHandle(f.q(0)), nullptr, nullptr, nullptr, &iosb, source, length, f.u(1) ? &at : nullptr,
                           f.u(3) ? &key : nullptr);
        out.u32(U(iosb.Status)).u64(iosb.Information);
        break;
      }
      case Op::kNtDeviceIoControlFile:
      case Op::kNtFsControlFile: {
        // handle, code, has-in, in, has-out, out length
        std::uint32_t outLength = f.u(4);
        if (outLength > wire::kMaxTransfer) {
          s = STATUS_INVALID_PARAMETER;
          out.u32(U(s)).u64(0).u32(0).bytes("", 0);
          break;
        }
        // The input is copied: a driver parses it, and the client must not
        // be able to change it under the driver's feet.
        std::string in(f.blobs[0]);
        bool viaWindow = window_.valid() && f.u(3) != 0 && outLength <= window_.size();
        char* target = viaWindow ? window_.data() : nullptr;
        if (!viaWindow) {
          buffer_.assign(outLength, '\0');
          target = buffer_.data();
        } else {
          std::memset(target, 0, outLength);
        }
        PVOID inPtr = f.u(2) ? in.data() : nullptr;
        PVOID outPtr = f.u(3) ? target : nullptr;
        auto call = op == Op::kNtDeviceIoControlFile ? k::NtDeviceIoControlFile : k::NtFsControlFile;
        s = call(ToHandle(f.q(0)), nullptr, nullptr, nullptr, &iosb, f.u(1), inPtr, static_cast<ULONG>(in.size()),
                 outPtr, f.u(3) ? outLength : 0);
        out.u32(U(iosb.Status)).u64(iosb.Information).u32(viaWindow ? 1 : 0);
        if (viaWindow) out.bytes("", 0);
        else out.bytes(Returned(s, buffer_, iosb.Information));
        break;
      }
      case Op::kNtQueryInformationFile:
      case Op::kNtQueryVolumeInformationFile: {
        std::uint32_t length = f.u(1);
        if (length > wire::kMaxTransfer) {
          s = STATUS_INVALID_PARAMETER;
          out.u32(U(s)).u64(0).bytes("", 0);
          break;
        }
        buffer_.assign(length, '\0');
        if (op == Op::kNtQueryInformationFile)
          s = k::NtQueryInformationFile(ToHandle(f.q(0)), &iosb, buffer_.data(), length,
                                        static_cast<FILE_INFORMATION_CLASS>(f.u(2)));
        else
          s = k::NtQueryVolumeInformationFile(ToHandle(f.q(0)), &iosb, buffer_.data(), length,
                                              static_cast<FS_INFORMATION_CLASS>(f.u(2)));
        out.u32(U(iosb.Status)).u64(iosb.Information).bytes(Returned(s, buffer_, iosb.Information));
        break;
      }
      case Op::kNtSetInformationFile: {
        buffer_ = f.blobs[0];
        s = k::NtSetInformationFile(ToHandle(f.q(0)), &iosb, buffer_.data(), static_cast<ULONG>(buffer_.size()),
                                    static_cast<FILE_INFORMATION_CLASS>(f.u(1)));
        out.u32(U(iosb.Status)).u64(iosb.Information);
        break;
      }
      case Op::kNtClose:
        s = k::NtClose(ToHandle(f.q(0)));
        break;
      case Op::kNtCreateKey: {
        // access, oa, title index, class, options
        ObjAttr oa(f.q(1), f.u(2), f.strs[0]);
        UStr cls(f.strs[1]);
        ULONG disposition = 0;
        s = k::NtCreateKey(&h, f.u(0), oa.get(), f.u(3), cls.get(), f.u(4), &disposition);
        out.u64(FromHandle(h)).u32(disposition);
        break;
      }
      case Op::kNtOpenKey:
      case Op::kNtOpenMutant:
      case Op::kNtOpenSymbolicLinkObject: {
        ObjAttr oa(f.q(1), f.u(2), f.strs[0]);
        auto open = op == Op::kNtOpenKey      ? k::NtOpenKey
                    : op == Op::kNtOpenMutant ? k::NtOpenMutant
                                              : k::NtOpenSymbolicLinkObject;
        s = open(&h, f.u(0), oa.get());
        out.u64(FromHandle(h));
        break;
      }
      case Op::kNtSetValueKey: {
        UStr name(f.strs[0]);
        buffer_ = f.blobs[0];
        s = k::NtSetValueKey(ToHandle(f.q(0)), name.get(), f.u(1), f.u(2), buffer_.empty() ? nullptr : buffer_.data(),
                             static_cast<ULONG>(buffer_.size()));
        break;
      }
      case Op::kNtQueryValueKey: {
        std::uint32_t length = f.u(2);
        if (length > wire::kMaxTransfer) {
          s = STATUS_INVALID_PARAMETER;
          out.u32(0).bytes("", 0);
          break;
        }
        UStr name(f.strs[0]);
        buffer_.assign(length, '\0');
        ULONG result = 0;
        s = k::NtQueryValueKey(ToHandle(f.q(0)), name.get(), static_cast<KEY_VALUE_INFORMATION_CLASS>(f.u(1)),
                               length ? buffer_.data() : nullptr, length, &result);
        out.u32(result).bytes(Returned(s, buffer_, result));
        break;
      }
      case Op::kNtDeleteKey:
        s = k::NtDeleteKey(ToHandle(f.q(0)));
        break;
      case Op::kNtDeleteValueKey: {
        UStr name(f.strs[0]);
        s = k::NtDeleteValueKey(ToHandle(f.q(0)), name.get());
        break;
      }
      case Op::kNtEnumerateKey:
      case Op::kNtEnumerateValueKey: {
        std::uint32_t length = f.u(3);
        if (length > wire::kMaxTransfer) {
          s = STATUS_INVALID_PARAMETER;
          out.u32(0).bytes("", 0);
          break;
        }
        buffer_.assign(length, '\0');
        ULONG result = 0;
        if (op == Op::kNtEnumerateKey)
          s = k::NtEnumerateKey(ToHandle(f.q(0)), f.u(1), static_cast<KEY_INFORMATION_CLASS>(f.u(2)),
                                length ? buffer_.data() : nullptr, length, &result);
        else
          s = k::NtEnumerateValueKey(ToHandle(f.q(0)), f.u(1), static_cast<KEY_VALUE_INFORMATION_CLASS>(f.u(2)),
                                     length ? buffer_.data() : nullptr, length, &result);
        out.u32(result).bytes(Returned(s, buffer_, result));
        break;
      }
      case Op::kNtCreateMutant: {
        // An unnamed mutant is sent with a NULL name and no root.
        bool named = f.strs[0].has_value() || f.q(1) != 0;
        ObjAttr oa(f.q(1), f.u(2), f.strs[0]);
        s = k::NtCreateMutant(&h, f.u(0), named ? oa.get() : nullptr, f.u(3) != 0);
        out.u64(FromHandle(h));
        break;
      }
      case Op::kNtReleaseMutant: {
        LONG previous = 0;
        s = k::NtReleaseMutant(ToHandle(f.q(0)), &previous);
        out.u32(static_cast<std::uint32_t>(previous));
        break;
      }
      case Op::kNtQuerySymbolicLinkObject: {
        std::uint32_t max = std::min<std::uint32_t>(f.u(1), 0xFFFE);
        std::u16string target(max / 2, u'\0');
        UNICODE_STRING us{0, static_cast<USHORT>(target.size() * 2), target.data()};
        ULONG returned = 0;
        s = k::NtQuerySymbolicLinkObject(ToHandle(f.q(0)), &us, &returned);
        if (NT_SUCCESS(s))
          out.str(std::u16string_view(target.data(), std::min<std::size_t>(us.Length / 2, target.size())));
        else
          out.str(std::optional<std::u16string_view>());
        out.u32(returned);
        break;
      }
      case Op::kNtQuerySystemTime: {
        LARGE_INTEGER t{};
        s = k::NtQuerySystemTime(&t);
        out.u64(static_cast<std::uint64_t>(t.QuadPart));
        break;
      }
      case Op::kNtLoadDriver:
      case Op::kNtUnloadDriver: {
        // Drivers are loaded by the service control manager for the
        // machine's administrators; a client asking directly needs the
        // same standing.
        if (!admin_) {
          s = STATUS_PRIVILEGE_NOT_HELD;
          break;
        }
        UStr name(f.strs[0]);
        s = op == Op::kNtLoadDriver ? k::NtLoadDriver(name.get()) : k::NtUnloadDriver(name.get());
        break;
      }
      case Op::kDefineDosDevice: {
        UStr name(f.strs[0]), target(f.strs[1]);
        s = k::DefineDosDevice(f.u(0), name.get(), target.get());
        break;
      }
      case Op::kQueryDosDevice: {
        UStr name(f.strs[0]);
        std::uint32_t max = std::min<std::uint32_t>(f.u(0), wire::kMaxString);
        std::u16string list(max, u'\0');
        ULONG returned = 0;
        s = k::QueryDosDevice(name.get(), list.data(), max, &returned);
        if (NT_SUCCESS(s))
          out.str(std::u16string_view(list.data(), std::min<std::size_t>(returned, list.size())));
        else
          out.str(std::optional<std::u16string_view>());
        out.u32(returned);
        break;
      }
      default:
        break;
    }
    status = U(s);
  }

  void HandleScm(Op op, const Fields& f, std::uint32_t& status, Writer& out) {
    std::uint64_t h = 0;
    ServiceStatus st;
    auto putStatus = [&] {
      out.u32(st.type).u32(st.state).u32(st.controlsAccepted).u32(st.win32Exit).u32(st.specificExit);
      out.u32(st.checkPoint).u32(st.waitHint);
    };
    switch (op) {
      case Op::kScOpenManager:
        status = sc_.OpenManager(f.strs[0], f.strs[1], f.u(0), h);
        out.u64(h);
        break;
      case Op::kScCreateService: {
        // manager, name, display, access, type, start, error control, path, group,
        // want tag, dependencies, start name, password
        CreateServiceArgs a;
        a.nullName = !f.strs[0];
        a.name = f.strs[0].value_or(u"");
        a.display = f.strs[1].value_or(u"");
        a.access = f.u(1);
        a.type = f.u(2);
        a.start = f.u(3);
        a.errorControl = f.u(4);
        a.nullPath = !f.strs[2];
        a.path = f.strs[2].value_or(u"");
        a.group = f.strs[3].value_or(u"");
        a.wantTag = f.u(5) != 0;
        a.dependencies = f.strs[4].value_or(u"");
        a.startName = f.strs[5].value_or(u"");
        a.password = f.strs[6].value_or(u"");
        status = sc_.CreateService(f.q(0), a, h);
        out.u64(h).u32(0);
        break;
      }
      case Op::kScOpenService:
        status = sc_.OpenService(f.q(0), f.strs[0], f.u(1), h);
        out.u64(h);
        break;
      case Op::kScStartService: {
        NTSTATUS nt = STATUS_SUCCESS;
        status = sc_.Start(f.q(0), nt);
        out.u32(U(nt));
        break;
      }
      case Op::kScQueryStatus:
        status = sc_.Query(f.q(0), st);
        putStatus();
        break;
      case Op::kScControl:
        status = sc_.Control(f.q(0), f.u(1), st);
        putStatus();
        break;
      case Op::kScDelete:
        status = sc_.Delete(f.q(0));
        break;
      case Op::kScClose:
        status = sc_.Close(f.q(0));
        break;
      default:
        break;
    }
  }

  void HandleAdmin(Op op, const Fields& f, std::uint32_t& status, Writer& out) {
    status = 0;
    switch (op) {
      case Op::kAdminText: {
        std::string text;
        switch (static_cast<wire::AdminTextKind>(f.u(0))) {
          case wire::AdminTextKind::kStatus: text = machine_.StatusText(); break;
          case wire::AdminTextKind::kDrives: text = machine_.DrivesText(); break;
          case wire::AdminTextKind::kServices: text = machine_.Services().ServicesText(); break;
          case wire::AdminTextKind::kNamespace: text = k::DumpNamespace(); break;
          case wire::AdminTextKind::kLog: text = k::DebugLogText(); break;
          default: status = U(STATUS_INVALID_PARAMETER); break;
        }
        if (!text.empty() && text.back() != '\n') text += '\n';
        out.bytes(text);
        break;
      }
      case Op::kAdminShutdown:
        if (!admin_) {
          status = U(STATUS_ACCESS_DENIED);
          break;
        }
        machine_.RequestShutdown();
        break;
      case Op::kAdminAddVolume: {
        std::string message;
        if (!admin_) {
          status = U(STATUS_ACCESS_DENIED);
          message = "only the machine's administrators add volumes";
        } else {
          status = machine_.AddVolume(f.strs[0].value_or(u""), f.strs[1].value_or(u""), f.strs[2].value_or(u""),
                                      f.blobs[0], message);
        }
        out.bytes(message);
        break;
      }
      default:
        break;
    }
  }

  // The shell's open of a driver drive: the host view mounts it (for the
  // machine's administrators, when the machine may) or names its folder.
  void HandleShowDrive(const Fields& f, std::uint32_t& status, Writer& out) {
    std::string folder;
#ifdef TARN_HAVE_HOSTVIEW
    std::filesystem::path shown;
    if (f.u(0) < 128 &&
        tarn::hostview::PrepareDrive(static_cast<char>(f.u(0)), &shown, admin_) != tarn::hostview::OpenResult::NotADrive) {
      folder = shown.string();
    }
#endif
    if (folder.empty()) status = U(STATUS_OBJECT_NAME_NOT_FOUND);
    out.bytes(folder);
  }

  Machine& machine_;
  k::ProcessRef process_;
  ScHandles sc_;
  bool admin_;
  std::string buffer_;  // transfer buffer, reused between requests
  wire::Window window_;  // shared with the client; empty when it has none
};

}  // namespace

SessionFactory MakeSessionFactory(Machine& machine) {
  return [&machine](const PeerIdentity& peer, std::uint32_t bits, const std::u16string& program, wire::Window window,
                    std::uint32_t& status, Writer& reply) -> std::unique_ptr<Session> {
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
    bool wow64 = x64 && bits == 32;
    k::Identity id{peer.uid, peer.gid, peer.pid, peer.groups};
    k::ProcessRef p = k::CreateClientProcess(id, wow64);
    if (!p) {
      status = U(STATUS_INSUFFICIENT_RESOURCES);
      return nullptr;
    }
    reply.u32(x64 ? kMachineX64 : kMachineX86).u32(bits).u32(wow64 ? 1 : 0).u32(static_cast<std::uint32_t>(peer.pid));
    reply.u32(peer.uid).u32(peer.gid).u32(window.valid() ? 1 : 0);
    status = 0;
    return std::make_unique<ClientSession>(machine, std::move(p), machine.IsAdmin(peer.uid), std::move(window));
  };
}

}  // namespace tarn::machine
