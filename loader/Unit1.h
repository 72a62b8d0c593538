// Unit1: the main window, form TForm1 in the global Form1. Its components
// keep the names of the form (ListView1, Button1 … Button5, N1 … N3) and
// its handlers do all the window's work on the window's thread.
#pragma once

#include <vcl/comctrls.h>
#include <vcl/dialogs.h>
#include <vcl/extctrls.h>
#include <vcl/forms.h>
#include <vcl/menus.h>
#include <vcl/stdctrls.h>

#include <cstddef>

#include "drive_watch.h"

class TForm1 : public TForm {
public:  // the form's components, as the form designer places them
    TImage* Image1;
    TListView* ListView1;
    TButton* Button1;
    TButton* Button2;
    TButton* Button3;
    TButton* Button4;
    TButton* Button5;
    TOpenDialog* OpenDialog1;
    TPopupMenu* PopupMenu1;
    TMenuItem* N1;
    TMenuItem* N2;
    TMenuItem* N3;
    // Not of the original form: the list follows drives changed elsewhere.
    TTimer* Timer1;

    void FormCreate(TObject* Sender);
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Button3Click(TObject* Sender);
    void Button4Click(TObject* Sender);
    void Button5Click(TObject* Sender);
    void N1Click(TObject* Sender);
    void N3Click(TObject* Sender);
    void ListView1DblClick(TObject* Sender);
    void ListView1SelectItem(TObject* Sender, TListItem* Item, bool Selected);
    void PopupMenu1Popup(TObject* Sender);
    void Image1Click(TObject* Sender);
    void Timer1Timer(TObject* Sender);

    explicit TForm1(TComponent* Owner);
    ~TForm1() override;

private:
    // The list view shows the front-end's drive list (DriveList); these
    // keep the two in step.
    void ShowDriveList();
    void KeepSelection(TListItem* item, bool selected);
    DriveWatch watch_;
};

extern TForm1* Form1;

// Size of the text buffer that GetVersionString fills.
inline constexpr std::size_t kVersionTextSize = 256;

// Reads the string valueName of the first translation of a file's version
// block into outText (kVersionTextSize bytes; a longer value is cut).
// False when the file has no version block or no such value.
bool GetVersionString(const char* filePath, const char* valueName, char* outText);

// The web address that a click on the banner opens.
extern const char* const BannerWebAddress;
