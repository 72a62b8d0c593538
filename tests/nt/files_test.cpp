// Files on directory volumes: share access between processes, end of file,
// unbuffered alignment, dispositions, deletion, and the host path forms.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include "kernel_fixture.h"

namespace tk = tarn::kernel;
using namespace nttest;

class FilesTest : public KernelTest {
 protected:
  std::u16string HostName(const std::string& leaf) { return U("\\??\\" + (tmp_ / leaf).string()); }
};

TEST_F(FilesTest, ShareAccessHoldsAcrossProcesses) {
  WriteHostFile(tmp_ / "shared.img", "0123456789");
  struct Case {
    ACCESS_MASK firstAccess;
    ULONG firstShare;
    ACCESS_MASK secondAccess;
    ULONG secondShare;
    NTSTATUS want;
  } cases[] = {
      // The driver's open of an image: read-write, shared for reading only.
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, STATUS_SUCCESS},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
       STATUS_SHARING_VIOLATION},
      // A later opener must share what the first one does.
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, FILE_SHARE_READ, STATUS_SUCCESS},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, FILE_SHARE_READ,
       STATUS_SHARING_VIOLATION},
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
      // Opens without data access are not checked.
      {GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
  };
  auto p1 = NewClient(), p2 = NewClient();
  int i = 0;
  for (const Case& c : cases) {
    HANDLE h1 = nullptr, h2 = nullptr;
    {
      tk::ProcessScope s(p1);
      ASSERT_EQ(Open(HostName("shared.img"), c.firstAccess, c.firstShare, &h1), STATUS_SUCCESS) << i;
    }
    {
      tk::ProcessScope s(p2);
      // The same file under the other host form (Z: is the host's "/").
      std::string dosPath = (tmp_ / "shared.img").string();
      std::replace(dosPath.begin(), dosPath.end(), '/', '\\');
      EXPECT_EQ(Open(U("\\??\\Z:" + dosPath), c.secondAccess, c.secondShare, &h2), c.want) << i;
      if (h2) {

        EXPECT_EQ(tk::NtClose(h2), STATUS_SUCCESS);

      }
      // A process cannot use another process's handle.
      char b;
      EXPECT_EQ(Read(h1, &b, 1, 0), STATUS_INVALID_HANDLE);
    }
    tk::ProcessScope s(p1);
    EXPECT_EQ(tk::NtClose(h1), STATUS_SUCCESS);
    ++i;
  }
  // Closing an open without data access gives back nothing of another
  // opener's share.
  {
    HANDLE first = nullptr, query = nullptr, late = nullptr;
    ASSERT_EQ(Open(HostName("shared.img"), GENERIC_READ, FILE_SHARE_READ, &first), STATUS_SUCCESS);
    ASSERT_EQ(Open(HostName("shared.img"), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   &query),
              STATUS_SUCCESS);
    Close(query);
    EXPECT_EQ(Open(HostName("shared.img"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &late),
              STATUS_SHARING_VIOLATION);
    if (late) Close(late);
    Close(first);
  }
  // The first process ending closes its handles and frees the file.
  HANDLE h = nullptr;
  {
    tk::ProcessScope s(p1);
    ASSERT_EQ(Open(HostName("shared.img"), GENERIC_READ, 0, &h), STATUS_SUCCESS);
  }
  tk::DestroyClientProcess(p1);
  tk::ProcessScope s(p2);
  EXPECT_EQ(Open(HostName("shared.img"), GENERIC_READ, FILE_SHARE_READ, &h), STATUS_SUCCESS);
}

TEST_F(FilesTest, EndOfFileAsWindowsReportsIt) {
  WriteHostFile(tmp_ / "ten", "0123456789");
  HANDLE h = nullptr;
  ASSERT_EQ(Open(HostName("ten"), GENERIC_READ, FILE_SHARE_READ, &h), STATUS_SUCCESS);
  struct Case {
    LONGLONG offset;
    ULONG length;
    NTSTATUS want;
    ULONG_PTR done;
  } cases[] = {
      {0, 4, STATUS_SUCCESS, 4}, {8, 4, STATUS_SUCCESS, 2},  // short read: the bytes there are
      {10, 4, STATUS_END_OF_FILE, 0}, {100, 4, STATUS_END_OF_FILE, 0}, {0, 0, STATUS_SUCCESS, 0},
      {-5, 4, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    char buf[8];
    ULONG_PTR done = 99;
    EXPECT_EQ(Read(h, buf, c.length, c.offset, &done), c.want) << c.offset;
    if (NT_SUCCESS(c.want) || c.want == STATUS_END_OF_FILE) {

      EXPECT_EQ(done, c.done) << c.offset;

    }
  }
  // Without an offset the file position is used and advanced.
  char two[2];
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(tk::NtReadFile(h, nullptr, nullptr, nullptr, &io, two, 2, nullptr, nullptr), STATUS_SUCCESS);
  FILE_POSITION_INFORMATION pos{};
  ASSERT_EQ(tk::NtQueryInformationFile(h, &io, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
  EXPECT_EQ(pos.CurrentByteOffset.QuadPart, 2);  // the last good read was of 0 bytes at 0
  FILE_STANDARD_INFORMATION std{};
  ASSERT_EQ(tk::NtQueryInformationFile(h, &io, &std, sizeof std, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(std.EndOfFile.QuadPart, 10);
  EXPECT_EQ(Write(h, "x", 1, 0), STATUS_ACCESS_DENIED);  // opened for reading
  Close(h);
}

TEST_F(FilesTest, AWriteCutShortByAFullDiskFails) {
  // A file-size limit stands in for a full disk: the first part of the
  // write lands, the rest is refused.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  HANDLE h = nullptr;
  ASSERT_EQ(Open(HostName("full"), GENERIC_WRITE, 0, &h, FILE_CREATE), STATUS_SUCCESS);
  std::string bytes(8192, 'x');
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ULONG_PTR done = 0;
  NTSTATUS st = Write(h, bytes.data(), static_cast<ULONG>(bytes.size()), 0, &done);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(st, STATUS_DISK_FULL);
  EXPECT_EQ(done, 4096u);
  Close(h);
}

TEST_F(FilesTest, UnbufferedTransfersNeedSectorAlignment) {
  WriteHostFile(tmp_ / "sectors", std::string(4096, 'a'));
  HANDLE h = nullptr;
  ASSERT_EQ(Open(HostName("sectors"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &h, FILE_OPEN,
                 FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS | FILE_NO_INTERMEDIATE_BUFFERING |
                     FILE_SYNCHRONOUS_IO_NONALERT),
            STATUS_SUCCESS);
  alignas(512) static char buf[2048];
  struct Case {
    LONGLONG offset;
    ULONG length;
    NTSTATUS want;
  } cases[] = {
      {0, 512, STATUS_SUCCESS}, {1024, 1024, STATUS_SUCCESS}, {1, 512, STATUS_INVALID_PARAMETER},
      {0, 100, STATUS_INVALID_PARAMETER}, {512, 513, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(h, buf, c.length, c.offset), c.want) << c.offset << "+" << c.length;
    EXPECT_EQ(Write(h, buf, c.length, c.offset), c.want) << c.offset << "+" << c.length;
  }
  Close(h);
}

TEST_F(FilesTest, DispositionsCreateOpenAndOverwrite) {
  WriteHostFile(tmp_ / "there", "old contents");
  struct Case {
    const char* leaf;
    ULONG disposition;
    ULONG options;
    NTSTATUS want;
  } cases[] = {
      {"there", FILE_CREATE, 0, STATUS_OBJECT_NAME_COLLISION},
      {"missing", FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND},
      {"nodir/missing", FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {"nodir/missing", FILE_CREATE, 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {"", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
      {"there", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
      {"there", 9, 0, STATUS_INVALID_PARAMETER},
      {"there/", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},  // a file named as a directory
      {"fresh/", FILE_CREATE, 0, STATUS_OBJECT_NAME_INVALID},
      {"", FILE_OPEN, 0, STATUS_SUCCESS},  // a directory may end in a separator
      {"new", FILE_CREATE, 0, STATUS_SUCCESS},
      {"there", FILE_OVERWRITE, 0, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    HANDLE h = nullptr;
    EXPECT_EQ(Open(HostName(c.leaf), GENERIC_READ | GENERIC_WRITE, 0, &h, c.disposition, c.options), c.want) << c.leaf;
    if (h) Close(h);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "new"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "fresh"));
  EXPECT_EQ(std::filesystem::file_size(tmp_ / "there"), 0u);
}

TEST_F(FilesTest, DeleteHappensWhenTheLastOpenerGoes) {
  WriteHostFile(tmp_ / "doomed", "x");
  HANDLE keep = nullptr, del = nullptr;
  ASSERT_EQ(Open(HostName("doomed"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &keep), STATUS_SUCCESS);
  ASSERT_EQ(Open(HostName("doomed"), DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, &del), STATUS_SUCCESS);
  FILE_DISPOSITION_INFORMATION d{TRUE};
  IO_STATUS_BLOCK io{};
  HANDLE ro = nullptr;
  ASSERT_EQ(Open(HostName("doomed"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &ro), STATUS_SUCCESS);
  EXPECT_EQ(tk::NtSetInformationFile(ro, &io, &d, sizeof d, FileDispositionInformation), STATUS_ACCESS_DENIED);
  Close(ro);
  ASSERT_EQ(tk::NtSetInformationFile(del, &io, &d, sizeof d, FileDispositionInformation), STATUS_SUCCESS);
  Close(del);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "doomed"));
  Close(keep);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "doomed"));
}

TEST_F(FilesTest, SystemVolumeNamesResolveWithoutCase) {
  WriteHostFile(cdir_ / "Windows" / "System32" / "drivers" / "Thing.sys", "image");
  HANDLE h = nullptr;
  ASSERT_EQ(Open(u"\\??\\c:\\WINDOWS\\system32\\DRIVERS\\thing.SYS", GENERIC_READ, FILE_SHARE_READ, &h),
            STATUS_SUCCESS);
  char buf[5];
  ULONG_PTR n = 0;
  EXPECT_EQ(Read(h, buf, 5, 0, &n), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "image");
  Close(h);
  EXPECT_EQ(tk::HostPathOf(u"\\SystemRoot\\System32\\drivers\\thing.sys"),
            cdir_ / "Windows" / "System32" / "drivers" / "Thing.sys");
  // A new file keeps the case it was given.
  ASSERT_EQ(Open(u"\\DosDevices\\C:\\Windows\\NewFile.TXT", GENERIC_WRITE, 0, &h, FILE_CREATE), STATUS_SUCCESS);
  Close(h);
  EXPECT_TRUE(std::filesystem::exists(cdir_ / "Windows" / "NewFile.TXT"));
}

// A FIFO, a socket or a terminal is no file: its open or its first read
// would hold the serving thread until some other end appears. Each is
// refused at once, for every kind of access and as a file volume.
TEST_F(FilesTest, FilesThatCannotBeServedAreRefusedAtOnce) {
  const auto fifo = tmp_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const auto socketPath = tmp_ / "sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const auto& path : {fifo, socketPath, std::filesystem::path("/dev/null")}) {
    for (ACCESS_MASK access : {ACCESS_MASK{GENERIC_READ}, ACCESS_MASK{GENERIC_WRITE}, ACCESS_MASK{GENERIC_READ | GENERIC_WRITE},
                               ACCESS_MASK{FILE_READ_ATTRIBUTES}}) {
      HANDLE h = nullptr;
      EXPECT_EQ(Open(U("\\??\\" + path.string()), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &h), STATUS_NOT_SUPPORTED)
          << path << " " << std::hex << access;
      EXPECT_EQ(h, nullptr);
    }
  }
  close(listener);
  EXPECT_EQ(tk::AddFileVolume(u'Q', fifo, tk::DriveKind::Fixed), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_TRUE(Query(u"Q:").empty());
}
