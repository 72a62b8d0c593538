// Drive-letter definition stacks and the drive types derived from them.
#include "kernel_fixture.h"

namespace tk = tarn::kernel;
using namespace nttest;

class DosDevicesTest : public KernelTest {};

// Every step starts from the stack the previous one left on Q:, so inserting, dropping or
// reordering a step changes what the later ones must expect.
TEST_F(DosDevicesTest, DefinitionsStackNewestFirst) {
  struct Step {
    ULONG flags;
    const char16_t* target;  // null: no target
    NTSTATUS want;
    std::vector<std::u16string> after;  // QueryDosDevice("Q:") afterwards
  };
  const std::u16string a = u"\\Device\\A", b = u"\\Device\\B";
  // The removals search from the newest definition down and take off one at a time. With C:\dir,
  // B, A on the stack, an exact "\Device" equals none of them; an exact "\Device\A" comes out from
  // underneath B; the plain prefix "\Device" then passes over C:\dir and takes B. A removal
  // without a target pops C:\dir, and the next finds nothing.
  std::vector<Step> steps = {
      {DDD_RAW_TARGET_PATH, u"\\Device\\A", STATUS_SUCCESS, {a}},
      {DDD_RAW_TARGET_PATH, u"\\Device\\B", STATUS_SUCCESS, {b, a}},
      {DDD_RAW_TARGET_PATH, u"", STATUS_SUCCESS, {u"", b, a}},  // push empty
      {DDD_REMOVE_DEFINITION, nullptr, STATUS_SUCCESS, {b, a}},  // removes the newest
      {0, u"C:\\dir", STATUS_SUCCESS, {u"\\??\\C:\\dir", b, a}},  // a DOS target gets "\??\"
      // Exact match must match the whole definition; a prefix match is enough without it.
      {DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH, u"\\Device", STATUS_OBJECT_NAME_NOT_FOUND,
       {u"\\??\\C:\\dir", b, a}},
      {DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH, u"\\Device\\A", STATUS_SUCCESS,
       {u"\\??\\C:\\dir", b}},
      {DDD_REMOVE_DEFINITION | DDD_RAW_TARGET_PATH, u"\\Device", STATUS_SUCCESS, {u"\\??\\C:\\dir"}},
      {DDD_REMOVE_DEFINITION, nullptr, STATUS_SUCCESS, {}},
      {DDD_REMOVE_DEFINITION, nullptr, STATUS_OBJECT_NAME_NOT_FOUND, {}},
  };
  int i = 0;
  for (const Step& s : steps) {
    // A null target and an empty one are different requests: the third step pushes an empty
    // definition, the fourth passes no target at all. The pointer handed to Define keeps them
    // apart.
    std::u16string t = s.target ? s.target : u"";
    EXPECT_EQ(Define(s.flags, u"Q:", s.target ? &t : nullptr), s.want) << "step " << i;
    EXPECT_EQ(Query(u"Q:"), s.after) << "step " << i;
    ++i;
  }
}

TEST_F(DosDevicesTest, QueryReportsSizeAndNames) {
  std::u16string t = u"\\Device\\HarddiskVolume1";
  ASSERT_EQ(Define(DDD_RAW_TARGET_PATH, u"Q:", &t), STATUS_SUCCESS);
  Name q(u"Q:");
  WCHAR small[4];
  ULONG need = 0;
  // Sizes are in characters, not bytes, and the size needed is reported even when the call fails.
  EXPECT_EQ(tk::QueryDosDevice(q.get(), small, 4, &need), STATUS_BUFFER_TOO_SMALL);
  // The target has 23 characters, so 25 are needed: one null ends the string and a second ends the
  // list.
  EXPECT_EQ(need, t.size() + 2);
  std::vector<WCHAR> all(4096);
  // A null name asks for the names of all devices instead of the targets of one.
  ASSERT_EQ(tk::QueryDosDevice(nullptr, all.data(), 4096, &need), STATUS_SUCCESS);
  // The string is built from the returned length because the names are separated by nulls;
  // building it from the pointer alone would stop after the first name.
  std::u16string list(all.data(), need);
  EXPECT_NE(list.find(u"Q:"), std::u16string::npos);
  EXPECT_NE(list.find(u"C:"), std::u16string::npos);
  // A backslash is not allowed in a device name. The target is acceptable, so the name is what
  // gets refused.
  Name bad(u"a\\b");
  EXPECT_EQ(tk::DefineDosDevice(DDD_RAW_TARGET_PATH, bad.get(), q.get()), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(DosDevicesTest, DriveTypesFollowTheDevice) {
  auto image = tmp_ / "disk.img";
  WriteHostFile(image, std::string(64 * 1024, '\0'));
  ASSERT_EQ(tk::AddDirectoryVolume(u'D', tmp_, tk::DriveKind::Fixed), STATUS_SUCCESS);
  ASSERT_EQ(tk::AddDirectoryVolume(u'E', tmp_, tk::DriveKind::Removable), STATUS_SUCCESS);
  ASSERT_EQ(tk::AddFileVolume(u'F', image, tk::DriveKind::CdRom), STATUS_SUCCESS);
  ASSERT_EQ(tk::AddDirectoryVolume(u'G', tmp_, tk::DriveKind::Remote), STATUS_SUCCESS);
  // G: was taken just above. The refused second attempt must leave it as it was, and the table
  // below still expects Remote.
  EXPECT_EQ(tk::AddDirectoryVolume(u'G', tmp_, tk::DriveKind::Fixed), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(tk::AddDirectoryVolume(u'H', tmp_ / "missing", tk::DriveKind::Fixed), STATUS_OBJECT_PATH_NOT_FOUND);
  std::u16string none = u"\\Device\\NotThere", empty;
  // Defining a letter does not check that its target exists; that shows later, when the drive type
  // is worked out.
  ASSERT_EQ(Define(DDD_RAW_TARGET_PATH, u"K:", &none), STATUS_SUCCESS);
  ASSERT_EQ(Define(DDD_RAW_TARGET_PATH, u"D:", &empty), STATUS_SUCCESS);  // covered by an empty definition
  // NoRootDir is reached in three ways: D: is covered by an empty definition, K: names a missing
  // device and L: has no definition. C: and Z: are not added here, so they come with the fixture.
  struct Case {
    WCHAR letter;
    tk::DriveType type;
  } cases[] = {
      {u'C', tk::DriveType::Fixed},     {u'D', tk::DriveType::NoRootDir}, {u'E', tk::DriveType::Removable},
      {u'F', tk::DriveType::CdRom},     {u'G', tk::DriveType::Remote},    {u'K', tk::DriveType::NoRootDir},
      {u'L', tk::DriveType::NoRootDir}, {u'Z', tk::DriveType::Fixed},
  };
  for (const Case& c : cases) EXPECT_EQ(tk::GetDriveType(c.letter), c.type) << char(c.letter);
  auto drives = tk::ListDrives();
  std::string words;
  for (auto& d : drives) words += std::string(1, char(d.letter)) + "=" + std::string(tk::DriveTypeWord(d.type)) + " ";
  // The list is in letter order and holds letters that have a definition, even if it leads
  // nowhere, as with D: and K:. L: is absent, and so is H:, whose volume was refused.
  EXPECT_EQ(words, "C=fixed D=noroot E=removable F=cdrom G=remote K=noroot Z=fixed ");
  // Index 1 is D:, second in the list above. The count is asserted because the next two lines
  // index into the definitions.
  ASSERT_EQ(drives[1].definitions.size(), 2u);
  EXPECT_EQ(drives[1].definitions[0], u"");
  // The volume's number depends on what was added before, so just the prefix is compared.
  EXPECT_EQ(drives[1].definitions[1].rfind(u"\\Device\\HarddiskVolume", 0), 0u);
  // Taking the empty definition off brings the volume back.
  ASSERT_EQ(Define(DDD_REMOVE_DEFINITION, u"D:", nullptr), STATUS_SUCCESS);
  EXPECT_EQ(tk::GetDriveType(u'D'), tk::DriveType::Fixed);
}

// An ordinary user's definitions are that user's own, in front of the
// global ones: the user's lookups see them, nobody else's do, and the user
// cannot take a global definition away. Administrators define globally.
TEST_F(DosDevicesTest, AnOrdinaryUsersDefinitionsAreItsOwn) {
  const std::u16string global = u"\\Device\\HarddiskVolume1", mine = u"\\Device\\Mine", other = u"\\Device\\Other";
  auto user = NewClient(60001, 60001), second = NewClient(60002, 60002), admin = NewClient(60003, 60003, true);
  ASSERT_EQ(Define(DDD_RAW_TARGET_PATH, u"Q:", &global), STATUS_SUCCESS);
  {
    // Calls inside the block are made as this client; the end of the block returns to the
    // fixture's own identity, which defines globally.
    tk::ProcessScope s(user);
    EXPECT_EQ(Query(u"Q:"), std::vector<std::u16string>{global}) << "the global one until it has its own";
    ASSERT_EQ(Define(DDD_RAW_TARGET_PATH, u"Q:", &mine), STATUS_SUCCESS);
    ASSERT_EQ(Define(DDD_RAW_TARGET_PATH, u"R:", &mine), STATUS_SUCCESS);
    EXPECT_EQ(Query(u"Q:"), std::vector<std::u16string>{mine}) << "its own stack, not the global one";
    EXPECT_EQ(Query(u"R:"), std::vector<std::u16string>{mine});
  }
  {
    tk::ProcessScope s(second);
    EXPECT_EQ(Query(u"Q:"), std::vector<std::u16string>{global});
    EXPECT_TRUE(Query(u"R:").empty());
    // The same letter as the first user's, with another target: the two stacks do not collide.
    ASSERT_EQ(Define(DDD_RAW_TARGET_PATH, u"R:", &other), STATUS_SUCCESS);
    EXPECT_EQ(Query(u"R:"), std::vector<std::u16string>{other});
  }
  EXPECT_EQ(Query(u"Q:"), std::vector<std::u16string>{global}) << "root's letter is untouched";
  EXPECT_TRUE(Query(u"R:").empty());
  // Opening the letter follows the caller's own definition.
  HANDLE h = nullptr;
  // Outside the scopes Q: leads to the real volume, so it opens; the same name fails for the user
  // below.
  EXPECT_EQ(Open(u"\\??\\Q:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, &h), STATUS_SUCCESS);
  if (h) Close(h);
  {
    tk::ProcessScope s(user);
    EXPECT_EQ(Open(u"\\??\\Q:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, &h), STATUS_OBJECT_NAME_NOT_FOUND)
        << "its Q: names a device that does not exist";
    EXPECT_EQ(Open(u"\\GLOBAL??\\Q:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, &h), STATUS_SUCCESS)
        << "the global Q: stays reachable by its global name";
    if (h) Close(h);
    EXPECT_EQ(Define(DDD_REMOVE_DEFINITION, u"Q:", nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Query(u"Q:"), std::vector<std::u16string>{global});
    // With its own stack empty the user still sees the global Q:, so the answer is a refusal and
    // not the "not found" that a letter without definitions gives.
    EXPECT_EQ(Define(DDD_REMOVE_DEFINITION, u"Q:", nullptr), STATUS_ACCESS_DENIED) << "the global one is not its own";
  }
  EXPECT_EQ(Query(u"Q:"), std::vector<std::u16string>{global});
  {
    tk::ProcessScope s(admin);
    ASSERT_EQ(Define(DDD_RAW_TARGET_PATH, u"S:", &other), STATUS_SUCCESS);
  }
  EXPECT_EQ(Query(u"S:"), std::vector<std::u16string>{other}) << "an administrator's definition is global";
  std::vector<WCHAR> letters;
  for (const auto& d : tk::ListDrives()) letters.push_back(d.letter);
  // R: is missing although both users still have it defined, while S:, set by the administrator,
  // is there.
  EXPECT_EQ(letters, (std::vector<WCHAR>{u'C', u'Q', u'S', u'Z'})) << "the machine's list holds the global letters";
}
