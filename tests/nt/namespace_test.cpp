// The object namespace: "\DosDevices" is "\??", temporary directories,
// name collisions, links and their loops.
#include "kernel_fixture.h"

namespace tk = tarn::kernel;
using namespace nttest;

// Checks how the object namespace resolves, creates and removes names, using the kernel that the
// fixture boots for each test. Links and directories are made through the driver-side calls (Io
// and Zw) and then looked up through the Nt services or the text of DumpNamespace, so both views
// must agree. Since each test has its own kernel, permanent objects and links left at the end do
// not reach the next one.
class NamespaceTest : public KernelTest {};

TEST_F(NamespaceTest, DosDevicesIsTheSameDirectoryAsQuestionMarks) {
  Name link(u"\\DosDevices\\Probe"), target(u"\\Device\\Somewhere");
  ASSERT_EQ(IoCreateSymbolicLink(link.get(), target.get()), STATUS_SUCCESS);
  Attributes a(u"\\??\\Probe");
  HANDLE h = nullptr;
  ASSERT_EQ(tk::NtOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, a.get()), STATUS_SUCCESS);
  WCHAR buf[64];
  UNICODE_STRING out{0, sizeof buf, buf};
  ULONG len = 0;
  ASSERT_EQ(tk::NtQuerySymbolicLinkObject(h, &out, &len), STATUS_SUCCESS);
  // Length counts bytes, so half of it is the number of UTF-16 characters.
  EXPECT_EQ(std::u16string(buf, out.Length / 2), u"\\Device\\Somewhere");
  // Four bytes hold only two characters, so the query must refuse and report the size needed
  // instead.
  UNICODE_STRING tiny{0, 4, buf};
  EXPECT_EQ(tk::NtQuerySymbolicLinkObject(h, &tiny, &len), STATUS_BUFFER_TOO_SMALL);
  // The size includes the terminator: 17 characters and a null make 36 bytes.
  EXPECT_EQ(len, sizeof(u"\\Device\\Somewhere"));
  EXPECT_EQ(tk::NtClose(h), STATUS_SUCCESS);
  EXPECT_EQ(tk::NtClose(h), STATUS_INVALID_HANDLE);
  // Deleting through one name removes it under the other.
  Name other(u"\\??\\Probe");
  EXPECT_EQ(IoDeleteSymbolicLink(other.get()), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(link.get()), STATUS_OBJECT_NAME_NOT_FOUND);
  // A doubled separator, as in "\DosDevices\\TarnDisk%u", names the same link.
  Name doubled(u"\\DosDevices\\\\Probe2");
  ASSERT_EQ(IoCreateSymbolicLink(doubled.get(), target.get()), STATUS_SUCCESS);
  Attributes single(u"\\??\\Probe2");
  ASSERT_EQ(tk::NtOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, single.get()), STATUS_SUCCESS);
  EXPECT_EQ(tk::NtClose(h), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(doubled.get()), STATUS_SUCCESS);
  EXPECT_EQ(tk::NtOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, single.get()), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(NamespaceTest, DirectoryLifetimeFollowsPermanenceAndHandles) {
  struct Case {
    ULONG attributes;
    bool makeTemporary;
    bool existsAfterClose;
  } cases[] = {
      {OBJ_PERMANENT, false, true},
      {OBJ_PERMANENT, true, false},  // the driver's way: permanent, then temporary
      {0, false, false},
  };
  // Each case gets its own name, because the permanent directory of the first case is still there
  // when the later ones run.
  int n = 0;
  for (const Case& c : cases) {
    std::u16string name = u"\\Device\\Dir" + U(std::to_string(n++));
    Attributes a(name, c.attributes);
    HANDLE h = nullptr;
    ASSERT_EQ(ZwCreateDirectoryObject(&h, DIRECTORY_ALL_ACCESS, a.get()), STATUS_SUCCESS);
    if (c.makeTemporary) {
      ASSERT_EQ(ZwMakeTemporaryObject(h), STATUS_SUCCESS);
    }
    // The open handle keeps the directory listed even after it was made temporary; only the close
    // below may remove it.
    EXPECT_NE(tk::DumpNamespace().find(tk::Utf8(name) + "\tDirectory"), std::string::npos);
    ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);
    // The tab after the name makes the search match the whole name, not a longer one that begins
    // with it.
    EXPECT_EQ(tk::DumpNamespace().find(tk::Utf8(name) + "\t") != std::string::npos, c.existsAfterClose)
        << tk::Utf8(name);
  }
}

TEST_F(NamespaceTest, ExistingNamesCollideUnlessOpenIf) {
  Attributes a(u"\\Device\\Twice", OBJ_PERMANENT);
  HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(ZwCreateDirectoryObject(&h1, DIRECTORY_ALL_ACCESS, a.get()), STATUS_SUCCESS);
  EXPECT_EQ(ZwCreateDirectoryObject(&h2, DIRECTORY_ALL_ACCESS, a.get()), STATUS_OBJECT_NAME_COLLISION);
  Attributes b(u"\\Device\\Twice", OBJ_OPENIF);
  // STATUS_OBJECT_NAME_EXISTS is a success code: h2 now refers to the existing directory and has
  // to be closed.
  EXPECT_EQ(ZwCreateDirectoryObject(&h2, DIRECTORY_ALL_ACCESS, b.get()), STATUS_OBJECT_NAME_EXISTS);
  ZwClose(h2);
  // A device name taken by a directory.
  Name link(u"\\Device\\Twice"), target(u"\\Device\\X");
  EXPECT_EQ(IoCreateSymbolicLink(link.get(), target.get()), STATUS_OBJECT_NAME_COLLISION);
  // Creating below something that is not there.
  Attributes c(u"\\Nowhere\\Dir");
  // A missing parent is reported as a path error, unlike a missing last component.
  EXPECT_EQ(ZwCreateDirectoryObject(&h2, DIRECTORY_ALL_ACCESS, c.get()), STATUS_OBJECT_PATH_NOT_FOUND);
  ZwClose(h1);
}

TEST_F(NamespaceTest, LinkLoopsAndBadNamesFailCleanly) {
  Name a(u"\\??\\LoopA"), b(u"\\??\\LoopB"), ta(u"\\??\\LoopB"), tb(u"\\??\\LoopA");
  // A link may be created before its target exists, which is what lets the two links point at each
  // other.
  ASSERT_EQ(IoCreateSymbolicLink(a.get(), ta.get()), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateSymbolicLink(b.get(), tb.get()), STATUS_SUCCESS);
  HANDLE h = nullptr;
  // Any failure will do here; what matters is that the lookup ends instead of following the links
  // forever.
  EXPECT_FALSE(NT_SUCCESS(Open(u"\\??\\LoopA\\x", GENERIC_READ, FILE_SHARE_READ, &h)));
  // The expected status tells where the lookup stopped: a missing last component gives
  // NAME_NOT_FOUND, a missing one before it PATH_NOT_FOUND. "\Device" does exist, but it is a
  // directory object and cannot be opened as a file.
  struct Case {
    std::u16string name;
    NTSTATUS want;
  } cases[] = {
      {u"relative", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\Device", STATUS_OBJECT_TYPE_MISMATCH},
      {u"\\Device\\NoSuchDevice", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\NoDir\\NoSuchDevice", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\Q:", STATUS_OBJECT_NAME_NOT_FOUND},       // an undefined drive letter
      {u"\\??\\Q:\\", STATUS_OBJECT_PATH_NOT_FOUND},    // the root of one: a missing path
      {u"\\??\\Q:\\f", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\C:\\..\\escape", STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\C:\\a/../../b", STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) EXPECT_EQ(Open(c.name, GENERIC_READ, 0, &h), c.want) << tk::Utf8(c.name);
  // An odd byte length is not a name.
  WCHAR w[] = u"\\??\\C:";
  // Built by hand because Name always computes an even length; 3 bytes would be one and a half
  // characters.
  UNICODE_STRING odd{3, 3, w};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &odd, 0, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(tk::NtCreateFile(&h, GENERIC_READ, &oa, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
            STATUS_INVALID_PARAMETER);
}
