// TForm1 as the form designer lays it out: places, sizes, captions,
// columns, font, tab order, menu and banner. Built without FormCreate, so
// no machine is needed.
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>

#include "Unit1.h"
#include "banner.h"

namespace {

// Each test gets a form of its own, so changes made by one cannot reach the next. The form has no
// owner, so the fixture deletes it, and the component pointers must not be used after that.
struct Form1Layout : ::testing::Test {
    TForm1* form = new TForm1(nullptr);
    ~Form1Layout() override { delete form; }
};

TEST_F(Form1Layout, ComponentsSitWhereTheFormPlacesThem)
{
    EXPECT_EQ(form->ClientWidth, 499);
    EXPECT_EQ(form->ClientHeight, 360);
    EXPECT_EQ(form->BorderStyle, bsToolWindow);
    EXPECT_EQ(form->Font->Name.Get(), "MS Sans Serif");
    // A negative height measures the characters without their internal leading; 11 pixels at 96
    // dots per inch are about 8 points.
    EXPECT_EQ(form->Font->Height, -11);

    struct Place {
        const char* name;
        TControl* control;
        int left, top, width, height;
    };
    // The buttons are listed from left to right, which puts Button3 last. The image is wider than
    // the client area, 505 against 499, and its bottom row overlaps the list, which starts at 72.
    const Place places[] = {
        {"Image1", form->Image1, 0, 0, 505, 73},
        {"ListView1", form->ListView1, 0, 72, 497, 249},
        {"Button1", form->Button1, 8, 325, 75, 25},
        {"Button2", form->Button2, 100, 325, 75, 25},
        {"Button4", form->Button4, 200, 325, 75, 25},
        {"Button5", form->Button5, 305, 325, 75, 25},
        {"Button3", form->Button3, 413, 325, 75, 25},
    };
    for (const Place& p : places) {
        // Geometry is relative to the parent widget, so the places mean what they say only if that
        // parent is the form.
        EXPECT_EQ(p.control->Widget()->parentWidget(), form->Widget()) << p.name;
        EXPECT_EQ(p.control->Widget()->geometry(), QRect(p.left, p.top, p.width, p.height)) << p.name;
        EXPECT_EQ(p.control->Font->Height, -11) << p.name << " takes the form's font";
    }
}

TEST_F(Form1Layout, ButtonsCarryTheirCaptionsAndTabInTheFormsOrder)
{
    struct Caption {
        TButton* button;
        const char* text;
    };
    const Caption captions[] = {
        {form->Button1, "加载"}, {form->Button2, "弹出"}, {form->Button3, "退出"},
        {form->Button4, "保存设置"}, {form->Button5, "清除设置"},
    };
    // The text is checked in the property and on the Qt button, since a caption could be stored
    // without reaching the widget.
    for (const Caption& c : captions) {
        EXPECT_EQ(c.button->Caption.Get(), c.text);
        EXPECT_EQ(static_cast<QPushButton*>(c.button->Widget())->text(), QString::fromUtf8(c.text));
    }
    // The tab order follows the button numbers and not the positions: Button3 comes before Button4
    // and Button5 although it sits to their right.
    const TWinControl* order[] = {form->ListView1, form->Button1, form->Button2,
                                  form->Button3, form->Button4, form->Button5};
    // The sizes must agree before the loop, which indexes both lists by the same number.
    ASSERT_EQ(form->TabList().size(), std::size(order));
    for (size_t i = 0; i < std::size(order); ++i)
        EXPECT_EQ(form->TabList()[i], order[i]) << "tab stop " << i;
}

TEST_F(Form1Layout, ListIsAReadOnlyReportWithTwoColumnsAndTheMenu)
{
    TListView* list = form->ListView1;
    EXPECT_EQ(list->ViewStyle, vsReport);
    EXPECT_TRUE(list->GridLines);
    EXPECT_TRUE(list->ReadOnly);
    EXPECT_FALSE(list->MultiSelect);
    // The count is asserted first because the lines below index both columns. Their widths, 80 and
    // 396, add up to 476 and fit the list's 497.
    ASSERT_EQ(list->Columns->Count(), 2);
    EXPECT_EQ(list->Columns->Items(0)->Caption.Get(), "驱动器");
    EXPECT_EQ(list->Columns->Items(0)->Width, 80);
    EXPECT_EQ(list->Columns->Items(1)->Caption.Get(), "镜像文件路径");
    EXPECT_EQ(list->Columns->Items(1)->Width, 396);
    EXPECT_EQ(list->PopupMenu.Get(), form->PopupMenu1);

    EXPECT_FALSE(form->PopupMenu1->AutoPopup) << "the menu is not armed at start";
    ASSERT_EQ(form->PopupMenu1->Items->Count(), 3);
    EXPECT_EQ(form->PopupMenu1->Items->Items(0), form->N3);
    EXPECT_EQ(form->PopupMenu1->Items->Items(1), form->N2);
    EXPECT_EQ(form->PopupMenu1->Items->Items(2), form->N1);
    EXPECT_EQ(form->N3->Caption.Get(), "打开盘符");
    EXPECT_TRUE(form->N2->IsLine());
    EXPECT_EQ(form->N1->Caption.Get(), "弹出");
    EXPECT_TRUE(form->OpenDialog1->Filter.empty()) << "any file may be chosen";
}

TEST_F(Form1Layout, BannerIsA499By76BitmapOf24BitsPerPixel)
{
    // A bitmap's file header of 14 bytes and info header of 40 make 54, so this check also covers
    // the two signature bytes read next.
    ASSERT_GE(kBannerBitmapSize, 54u);
    EXPECT_EQ(kBannerBitmap[0], 'B');
    EXPECT_EQ(kBannerBitmap[1], 'M');
    // This is the picture's own size, which differs from the 505 by 73 of the control showing it.
    EXPECT_EQ(form->Image1->Picture->Width(), 499);
    EXPECT_EQ(form->Image1->Picture->Height(), 76);
    EXPECT_EQ(form->Image1->Picture->BitsPerPixel(), 24);
    // Rows of 499 pixels take 1,497 bytes, padded to 1,500.
    EXPECT_EQ(kBannerBitmapSize, 54u + 1500u * 76u);
}

}  // namespace
