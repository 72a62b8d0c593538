// wire_ops.h - the operations a client may send and the schema of each
// request and reply (field kinds as in wire.h). Object attributes travel as
// "qus": root directory handle, attribute flags, object name. An optional
// pointer argument travels as a u32 presence flag before its value.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarn::wire {

enum class Op : std::uint32_t {
  kProtocolError = 0,  // only in replies
  kHello = 1,
  kNtCreateFile,
  kNtOpenFile,
  kNtReadFile,
  kNtWriteFile,
  kNtDeviceIoControlFile,
  kNtFsControlFile,
  kNtQueryInformationFile,
  kNtSetInformationFile,
  kNtQueryVolumeInformationFile,
  kNtClose,
  kNtCreateKey,
  kNtOpenKey,
  kNtSetValueKey,
  kNtQueryValueKey,
  kNtDeleteKey,
  kNtDeleteValueKey,
  kNtEnumerateKey,
  kNtEnumerateValueKey,
  kNtCreateMutant,
  kNtOpenMutant,
  kNtReleaseMutant,
  kNtOpenSymbolicLinkObject,
  kNtQuerySymbolicLinkObject,
  kNtQuerySystemTime,
  kNtLoadDriver,
  kNtUnloadDriver,
  kDefineDosDevice,
  kQueryDosDevice,
  kScOpenManager,
  kScCreateService,
  kScOpenService,
  kScStartService,
  kScQueryStatus,
  kScControl,
  kScDelete,
  kScClose,
  kAdminText,
  kAdminShutdown,
  kAdminAddVolume,
  kShowDriveOnHost,
  kCount
};

// What kAdminText returns.
enum class AdminTextKind : std::uint32_t { kStatus = 1, kDrives, kServices, kNamespace, kLog };

struct OpSchema {
  std::string_view request;
  std::string_view reply;  // after op and status
};

// Indexed by Op. Keep in step with the enum.
inline constexpr OpSchema kSchemas[] = {
    /* kProtocolError */ {"", ""},
    /* kHello (with the transfer window's descriptor when the client has one):
       bits (32, 64, or 0 for the machine's own), pid-hint, program name
       -> arch, bits, wow64, pid, uid, gid, window taken */
    {"uus", "uuuuuuu"},
    /* kNtCreateFile: access, oa, has-alloc, alloc, attrs, share, disposition, options, ea
       -> handle, iosb status, iosb info */
    {"uqusuquuuub", "quq"},
    /* kNtOpenFile: access, oa, share, options -> handle, iosb */
    {"uqusuu", "quq"},
    /* kNtReadFile: handle, has-offset, offset, length, has-key, key
       -> iosb, data in the window (1) or in the reply (0), data */
    {"ququuu", "uqub"},
    /* kNtWriteFile: handle, has-offset, offset, data, has-key, key, length in the
       window (0: the data is in the request) -> iosb */
    {"quqbuuu", "uq"},
    /* kNtDeviceIoControlFile: handle, code, has-in, in, has-out, out length
       -> iosb, out in the window (1) or in the reply (0), out */
    {"quubuu", "uqub"},
    /* kNtFsControlFile: as above */
    {"quubuu", "uqub"},
    /* kNtQueryInformationFile: handle, length, class -> iosb, data */
    {"quu", "uqb"},
    /* kNtSetInformationFile: handle, data, class -> iosb */
    {"qbu", "uq"},
    /* kNtQueryVolumeInformationFile: handle, length, class -> iosb, data */
    {"quu", "uqb"},
    /* kNtClose: handle */
    {"q", ""},
    /* kNtCreateKey: access, oa, title index, class, options -> handle, disposition */
    {"uqusus" "u", "qu"},
    /* kNtOpenKey: access, oa -> handle */
    {"uqus", "q"},
    /* kNtSetValueKey: handle, value name, title index, type, data */
    {"qsuub", ""},
    /* kNtQueryValueKey: handle, value name, class, length -> result length, data */
    {"qsuu", "ub"},
    /* kNtDeleteKey: handle */
    {"q", ""},
    /* kNtDeleteValueKey: handle, value name */
    {"qs", ""},
    /* kNtEnumerateKey: handle, index, class, length -> result length, data */
    {"quuu", "ub"},
    /* kNtEnumerateValueKey: as above */
    {"quuu", "ub"},
    /* kNtCreateMutant: access, oa, initial owner -> handle */
    {"uqusu", "q"},
    /* kNtOpenMutant: access, oa -> handle */
    {"uqus", "q"},
    /* kNtReleaseMutant: handle -> previous count */
    {"q", "u"},
    /* kNtOpenSymbolicLinkObject: access, oa -> handle */
    {"uqus", "q"},
    /* kNtQuerySymbolicLinkObject: handle, buffer bytes -> target, returned length */
    {"qu", "su"},
    /* kNtQuerySystemTime -> time */
    {"", "q"},
    /* kNtLoadDriver: service key */
    {"s", ""},
    /* kNtUnloadDriver: service key */
    {"s", ""},
    /* kDefineDosDevice: flags, device name, target */
    {"uss", ""},
    /* kQueryDosDevice: device name, max chars -> list (with its NULs), returned chars */
    {"su", "su"},
    /* kScOpenManager: machine, database, access -> handle */
    {"ssu", "q"},
    /* kScCreateService: manager, name, display, access, type, start, error control, path,
       group, want tag, dependencies, start name, password -> handle, tag */
    {"qssuuuussusss", "qu"},
    /* kScOpenService: manager, name, access -> handle */
    {"qsu", "q"},
    /* kScStartService: service -> nt status */
    {"q", "u"},
    /* kScQueryStatus: service -> SERVICE_STATUS */
    {"q", "uuuuuuu"},
    /* kScControl: service, control -> SERVICE_STATUS */
    {"qu", "uuuuuuu"},
    /* kScDelete: service */
    {"q", ""},
    /* kScClose: handle */
    {"q", ""},
    /* kAdminText: which -> text */
    {"u", "b"},
    /* kAdminShutdown */
    {"", ""},
    /* kAdminAddVolume: letter, type word, dir or file, host path -> message */
    {"sssb", "b"},
    /* kShowDriveOnHost: drive letter -> host folder that shows it (UTF-8) */
    {"u", "b"},
};

static_assert(sizeof(kSchemas) / sizeof(kSchemas[0]) == static_cast<std::size_t>(Op::kCount),
              "one schema per op");

[[nodiscard]] inline const OpSchema* SchemaOf(std::uint32_t op) {
  if (op == 0 || op >= static_cast<std::uint32_t>(Op::kCount)) return nullptr;
  return &kSchemas[op];
}

}  // namespace tarn::wire
