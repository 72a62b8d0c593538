// Unit1: the main window's layout and its event handlers.
#include "Unit1.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <shellapi.h>
#include <windows.h>

#include "banner.h"
#include "drive_list.h"
#include "drive_scan.h"
#include "globals.h"
#include "install.h"
#include "mount.h"
#include "mount_io.h"
#include "eject.h"
#include "settings.h"
#include "takeover.h"
#include "text.h"

// Builds the image loader's window in code and handles its events. DriveList is the shared model:
// handlers change it, ShowDriveList rebuilds ListView1 from it, and KeepSelection carries the
// user's selection back. Both lists must keep the same row order, because rows are matched by
// index. The constructor only wires things up; FormCreate then loads the settings, fills the list
// and starts the timer, which polls watch_ for changes made elsewhere.
TForm1* Form1 = nullptr;

namespace {

constexpr char kCaptionFormat[] = "Tarnvale 镜像文件加载本地工具(%s)";
constexpr char kMsgAlreadyLoaded[] = "文件已经加载，不能重复加载";
constexpr char kAskEjectSelectedFormat[] = "选择弹出驱动器%s";
constexpr char kAskEjectSelectedTitle[] = "确认弹出磁盘";
constexpr char kAskEjectUnselectedFormat[] = "没有选择驱动器，弹出磁盘%s";
constexpr char kAskEjectUnselectedTitle[] = "弹出磁盘";
constexpr char kMsgCannotEject[] = "磁盘不能弹出，请关闭对该磁盘的访问，再弹出！";
// Our own: the list found the drives gone because the machine started anew.
constexpr char kMsgMachineRestarted[] = "系统已重新启动，之前加载的盘符都已不在，列表已刷新";
// Our own: the list's only row while no machine runs.
constexpr char kMsgMachineStopped[] = "系统已停止，没有加载的盘符";
// How often the list looks whether drives changed elsewhere, milliseconds.
constexpr unsigned kWatchInterval = 1000;
constexpr char kBrowserPath[] = "C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE";
// The first letter the list can show; "加载" starts there when the list has
// no row at all.
constexpr char kFirstLetterText[] = "C:";

// Anything but Yes counts as a refusal, including a box that could not be shown.
bool AskYesNo(const char* text, const char* title)
{
    return MessageBoxA(nullptr, text, title, MB_YESNO) == IDYES;
}

// The device name "L:" of a row: the first two characters of its caption.
void DeviceNameOfRow(int row, char* out, std::size_t size)
{
    // The limit of 3 is two characters and the terminator.
    const std::string& caption = DriveList.Row(row).caption;
    CopyText(out, std::min<std::size_t>(size, 3), caption.c_str());
}

// Asks for the letter's present definition instead of relying on the row, which may be out of
// date. A row without a caption has no letter to ask about.
bool RowIsDriverDrive(int row)
{
    const std::string& caption = DriveList.Row(row).caption;
    if (caption.empty())
        return false;
    char definition[kDefinitionSize] = {};
    return ReadLetterDefinition(caption[0], definition, sizeof definition) && IsDriverDefinition(definition);
}

void RefillDriveList()
{
    DriveList.Clear();
    FillDriveList();
}

} // namespace

#ifndef TARNVALE_BANNER_WEB_ADDRESS
// A build may define its own address; Image1Click hands it to the browser.
#define TARNVALE_BANNER_WEB_ADDRESS "https://tarnvale.example.org/"
#endif
const char* const BannerWebAddress = TARNVALE_BANNER_WEB_ADDRESS;

// Creates the controls before the DriveList listener is registered, because ShowDriveList works on
// ListView1 as soon as it is called.
TForm1::TForm1(TComponent* Owner) : TForm(Owner)
{
    // The form as the designer stored it: positions and sizes in pixels.
    BorderStyle = bsToolWindow;
    ClientWidth = 499;
    ClientHeight = 360;
    Font->Name = "MS Sans Serif";
    Font->Height = -11;
    OnCreate = Bind(this, &TForm1::FormCreate);

    OpenDialog1 = new TOpenDialog(this);

    PopupMenu1 = new TPopupMenu(this);
    // Off until a selection event turns it on, so a right click before that opens no menu.
    PopupMenu1->AutoPopup = false;
    PopupMenu1->OnPopup = Bind(this, &TForm1::PopupMenu1Popup);
    N3 = new TMenuItem(this);
    N3->Caption = "打开盘符";
    N3->OnClick = Bind(this, &TForm1::N3Click);
    N2 = new TMenuItem(this);
    // A caption of "-" makes the item a separator line.
    N2->Caption = "-";
    N1 = new TMenuItem(this);
    N1->Caption = "弹出";
    N1->OnClick = Bind(this, &TForm1::N1Click);
    PopupMenu1->Items->Add(N3);
    PopupMenu1->Items->Add(N2);
    PopupMenu1->Items->Add(N1);

    Image1 = new TImage(this);
    Image1->Parent = this;
    Image1->SetBounds(0, 0, 505, 73);
    (void)Image1->Picture->LoadFromBitmapData(kBannerBitmap, kBannerBitmapSize);
    Image1->OnClick = Bind(this, &TForm1::Image1Click);

    ListView1 = new TListView(this);
    ListView1->Parent = this;
    ListView1->SetBounds(0, 72, 497, 249);
    ListView1->ViewStyle = vsReport;
    ListView1->GridLines = true;
    ListView1->ReadOnly = true;
    ListView1->MultiSelect = false;
    TListColumn* drive = ListView1->Columns->Add();
    drive->Caption = "驱动器";
    drive->Width = 80;
    TListColumn* image = ListView1->Columns->Add();
    image->Caption = "镜像文件路径";
    image->Width = 396;
    ListView1->PopupMenu = PopupMenu1;
    ListView1->OnDblClick = Bind(this, &TForm1::ListView1DblClick);
    // The model is updated first, so DriveList already holds the new selection when the handler
    // runs. ShowDriveList takes this function off while it rebuilds the rows.
    ListView1->OnSelectItem = [this](TObject* sender, TListItem* item, bool selected) {
        KeepSelection(item, selected);
        ListView1SelectItem(sender, item, selected);
    };

    struct ButtonPlace {
        TButton** button;
        int left;
        const char* caption;
        void (TForm1::*click)(TObject*);
    };
    // Listed from left to right, which is not the order of the button numbers. Each entry holds
    // the address of a form member, so the loop can store the new button there.
    const ButtonPlace buttons[] = {
        {&Button1, 8, "加载", &TForm1::Button1Click},
        {&Button2, 100, "弹出", &TForm1::Button2Click},
        {&Button4, 200, "保存设置", &TForm1::Button4Click},
        {&Button5, 305, "清除设置", &TForm1::Button5Click},
        {&Button3, 413, "退出", &TForm1::Button3Click},
    };
    for (const ButtonPlace& place : buttons) {
        TButton* b = new TButton(this);
        b->Parent = this;
        b->SetBounds(place.left, 325, 75, 25);
        b->Caption = place.caption;
        b->OnClick = Bind(this, place.click);
        *place.button = b;
    }

    // Tab follows the button numbers, not the positions: Button3 at 413 is reached before Button4
    // at 200.
    ListView1->TabOrder = 0;
    Button1->TabOrder = 1;
    Button2->TabOrder = 2;
    Button3->TabOrder = 3;
    Button4->TabOrder = 4;
    Button5->TabOrder = 5;

    Timer1 = new TTimer(this);
    // Stays off until FormCreate has filled the list and started watch_.
    Timer1->Enabled = false;
    Timer1->Interval = kWatchInterval;
    Timer1->OnTimer = Bind(this, &TForm1::Timer1Timer);

    DriveList.OnChange([this] { ShowDriveList(); });
    ShowDriveList();
}

TForm1::~TForm1()
{
    // The listener captured this form; left registered, the next change of the list would call
    // into a destroyed object.
    DriveList.OnChange(nullptr);
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::ShowDriveList()
{
    // Showing rows again is no selection change of the user's.
    TLVSelectItemEvent onSelect = std::move(ListView1->OnSelectItem);
    // Cleared explicitly, since a moved-from handler need not be empty. If events got through,
    // emptying the view could make KeepSelection overwrite the selected flags that are about to be
    // shown.
    ListView1->OnSelectItem = nullptr;
    ListView1->Items->BeginUpdate();
    ListView1->Items->Clear();
    for (int i = 0; i < DriveList.Count(); ++i) {
        const DriveListRow& row = DriveList.Row(i);
        TListItem* item = ListView1->Items->Add();
        item->Caption = row.caption;
        item->SubItems->Add(row.imageName);
        if (row.selected)
            item->Selected = true;
    }
    if (DriveList.Count() == 0 && watch_.MachineGone()) {
        // A row of no letter: the handlers take rows of the drive list only.
        TListItem* item = ListView1->Items->Add();
        // The row exists only in the view. With DriveList.Count() at 0 its index 0 fails the range
        // check in KeepSelection, and its empty caption makes N3Click skip it.
        item->SubItems->Add(kMsgMachineStopped);
    }
    ListView1->Items->EndUpdate();
    ListView1->OnSelectItem = std::move(onSelect);
    watch_.Seen();
}

// A null item gives -1 and is ignored, as is a view row with no counterpart in DriveList.
void TForm1::KeepSelection(TListItem* item, bool selected)
{
    int index = item ? item->Index() : -1;
    if (index >= 0 && index < DriveList.Count())
        DriveList.Row(index).selected = selected;
}

void TForm1::FormCreate(TObject* Sender)
{
    char version[kVersionTextSize] = {};
    // Without a version the window still opens, with nothing between the caption's parentheses.
    if (!GetVersionString(Application->ExeName.Get().c_str(), "FileVersion", version))
        version[0] = '\0';
    char caption[kPathSize];
    FormatText(caption, sizeof caption, kCaptionFormat, version);
    Caption = caption;

    // One window per machine: the mutex carries the application's title.
    // The handle of the first instance stays open for the life of the
    // process; a later instance still runs the steps below and ends when
    // its message loop starts.
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, Application->Title.Get().c_str());
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Closes only this instance's handle; the mutex lives on through the first instance's.
        if (mutex)
            CloseHandle(mutex);
        Application->Terminate();
    }

    // Centres the window: a height of 400 on a 1080 screen gives a top of 340.
    Top = (Screen->Height - Height) / 2;
    Left = (Screen->Width - Width) / 2;

    // The path must be set before the automatic mounts are read from it, and these come before the
    // fill so that the list includes the drives they add.
    SetSettingsPath();
    LoadAutoMounts(SettingsPath);
    FillDriveList();

    watch_.Start();
    Timer1->Enabled = true;
}

void TForm1::Timer1Timer(TObject* Sender)
{
    // A look at a stopped machine finds it stopped: it starts none.
    LookOnly look;
    switch (watch_.Poll()) {
    case DriveChange::None:
        return;
    case DriveChange::Drives:
        RefillDriveList();
        return;
    case DriveChange::Stopped:
        // Nothing is refilled here: an empty list is what lets ShowDriveList put up its row for a
        // stopped machine.
        DriveList.Clear();
        return;
    case DriveChange::Restarted:
        RefillDriveList();
        // Comes after the refill, so the list is already current while the message is open.
        MessageBoxA(nullptr, kMsgMachineRestarted, nullptr, MB_OK);
        return;
    }
}

void TForm1::Button1Click(TObject* Sender)
{
    if (!OpenDialog1->Execute())
        return;
    // The list of a stopped machine has no letters; the mount starts a
    // machine, whose letters the driver's device count is taken from.
    if (watch_.MachineGone()) {
        RefillDriveList();
        watch_.Start();
    }
    // The count comes from the view, so the refill above has to happen first; otherwise the row
    // shown for a stopped machine would be counted as a drive.
    InstallDriver(ListView1->Items->Count);

    char path[kPathSize] = {};
    // A name too long for the buffer goes on whole, so that the mount
    // refuses it by its own length check instead of mounting a cut name.
    const char* image = CopyText(path, sizeof path, OpenDialog1->FileName.c_str()) ? path : OpenDialog1->FileName.c_str();

    // An image that is already loaded is not mounted again; the refill lets the list show where it
    // is.
    if (IsImageLoaded(image)) {
        ShowMessage(kMsgAlreadyLoaded);
        RefillDriveList();
        return;
    }

    char letterText[kPathSize] = {};
    // The selected row gives the letter to start from, or the first row if none is selected. With
    // an empty DriveList even a selected view row is out of range, and "C:" is used.
    int row = ListView1->ItemIndex;
    if (row < 0 && DriveList.Count() > 0)
        row = 0;
    if (row >= 0 && row < DriveList.Count())
        CopyText(letterText, sizeof letterText, DriveList.Row(row).caption.c_str());
    else
        CopyText(letterText, sizeof letterText, kFirstLetterText);

    MountImage(letterText, image);
    RefillDriveList();
}

// Works in two passes. Selected rows are each asked about and ejected; only when no row is
// selected does the second pass offer the driver's drives one after another. A refusal moves on to
// the next row.
void TForm1::Button2Click(TObject* Sender)
{
    DriveList.BeginUpdate();
    bool anySelected = false;
    for (int i = 0; i < DriveList.Count(); ++i) {
        if (!DriveList.Row(i).selected)
            continue;
        // Set before the driver check, so selecting a drive of another kind ejects nothing and
        // does not lead to questions about unselected drives.
        anySelected = true;
        if (!RowIsDriverDrive(i))
            continue;
        const std::string caption = DriveList.Row(i).caption;
        char question[kMessageSize];
        FormatText(question, sizeof question, kAskEjectSelectedFormat, caption.c_str());
        if (!AskYesNo(question, kAskEjectSelectedTitle))
            continue;
        int r = EjectDrive(caption[0]);
        char device[8] = {};
        DeviceNameOfRow(i, device, sizeof device);
        RestoreDiskInfo(SettingsPath, device);
        if (r == 0)
            DriveList.Row(i).imageName.clear();
        else
            ShowMessage(kMsgCannotEject);
    }
    if (!anySelected) {
        for (int i = 0; i < DriveList.Count(); ++i) {
            if (!RowIsDriverDrive(i))
                continue;
            const std::string caption = DriveList.Row(i).caption;
            char question[kMessageSize];
            FormatText(question, sizeof question, kAskEjectUnselectedFormat, caption.c_str());
            if (!AskYesNo(question, kAskEjectUnselectedTitle))
                continue;
            if (EjectDrive(caption[0]) == 0)
                DriveList.Row(i).imageName.clear();
            else
                ShowMessage(kMsgCannotEject);
            // One accepted question ends the pass, whether or not the eject worked, so at most one
            // unselected drive is tried per click.
            break;
        }
    }
    DriveList.EndUpdate();
    // Replaces the rows edited above with a fresh reading of the drives.
    RefillDriveList();
}

void TForm1::Button3Click(TObject* Sender)
{
    Close();
}

void TForm1::Button4Click(TObject* Sender)
{
    SaveAutoMounts(SettingsPath);
}

void TForm1::Button5Click(TObject* Sender)
{
    // Removes the whole settings file and leaves mounted drives alone. If there is no such file
    // the call fails, and the result is ignored.
    DeleteFileA(SettingsPath);
}

// Takes the same path as the eject button, with the same questions.
void TForm1::N1Click(TObject* Sender)
{
    PopupMenu1->AutoPopup = false;
    Button2Click(Sender);
}

void TForm1::N3Click(TObject* Sender)
{
    for (int i = 0; i < ListView1->Items->Count; ++i) {
        TListItem* item = ListView1->Items->Item(i);
        if (!item->Selected)
            continue;
        const std::string caption = item->Caption;
        if (caption.empty())
            continue;
        char drive[8];
        // Only the caption's first character is used, so a row for E opens "E:".
        FormatText(drive, sizeof drive, "%c:", caption[0]);
        SHELLEXECUTEINFOA info;
        std::memset(&info, 0, sizeof info);
        info.cbSize = sizeof info;
        info.fMask = 0;
        info.hwnd = nullptr;
        // A null verb asks the shell for its default action on the drive.
        info.lpVerb = nullptr;
        info.lpFile = drive;
        info.lpParameters = nullptr;
        info.lpDirectory = nullptr;
        info.nShow = SW_SHOW;
        (void)ShellExecuteExA(&info);
    }
}

// Same as the load button; the row that is selected by then supplies the letter.
void TForm1::ListView1DblClick(TObject* Sender)
{
    Button1Click(Sender);
}

// Arms the context menu for one use: PopupMenu1Popup disarms it when it opens, so another right
// click shows nothing until the next selection event. Rows selected by ShowDriveList do not arm
// it, since the handler is off then.
void TForm1::ListView1SelectItem(TObject* Sender, TListItem* Item, bool Selected)
{
    if (!PopupMenu1->AutoPopup)
        PopupMenu1->AutoPopup = true;
}

void TForm1::PopupMenu1Popup(TObject* Sender)
{
    if (PopupMenu1->AutoPopup)
        PopupMenu1->AutoPopup = false;
}

void TForm1::Image1Click(TObject* Sender)
{
    char commandLine[kMessageSize];
    // The quotes are needed because the path has spaces; without them CreateProcessA would try
    // "C:\Program" first.
    FormatText(commandLine, sizeof commandLine, "\"%s\" %s", kBrowserPath, BannerWebAddress);
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    std::memset(&process, 0, sizeof process);
    if (CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr,
                       &startup, &process)) {
        // Closing the handles does not end the browser; it only keeps them from piling up with
        // each click.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

// Looks up a named string in the file's version resource, using the first language and code page
// listed there. outText must hold kVersionTextSize bytes; on failure it is left untouched and
// false is returned.
bool GetVersionString(const char* filePath, const char* valueName, char* outText)
{
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(filePath, &handle);
    if (size == 0)
        return false;
    std::unique_ptr<unsigned char[]> block(new unsigned char[size]);
    if (!GetFileVersionInfoA(filePath, handle, size, block.get()))
        return false;

    void* translation = nullptr;
    UINT translationLength = 0;
    if (!VerQueryValueA(block.get(), "\\VarFileInfo\\Translation", &translation, &translationLength) ||
        translation == nullptr || translationLength < 4)
        return false;
    const auto* pair = static_cast<const unsigned char*>(translation);
    // Both numbers are little-endian 16-bit values. Bytes 04 08 B0 04 give 0x0804 and 0x04B0, so
    // the query begins "\StringFileInfo\080404b0\".
    unsigned language = pair[0] | (pair[1] << 8);
    unsigned codePage = pair[2] | (pair[3] << 8);

    char query[kPathSize];
    FormatText(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", language, codePage, valueName);
    void* value = nullptr;
    UINT valueLength = 0;
    if (!VerQueryValueA(block.get(), query, &value, &valueLength) || value == nullptr)
        return false;
    // The value's length counts its terminator; never read beyond it.
    std::size_t length = strnlen(static_cast<const char*>(value), valueLength);
    // A longer text is cut to leave room for the terminator.
    if (length >= kVersionTextSize)
        length = kVersionTextSize - 1;
    // The value points into block, which is freed on return, so the text has to be copied out.
    std::memcpy(outText, value, length);
    outText[length] = '\0';
    return true;
}
