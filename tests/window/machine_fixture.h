// A machine of its own for one form test: a temporary machine root
// (TARNVALE_MACHINE) and working directory, this process connected to it as
// the 32-bit front-end, message boxes recorded and answered from a script,
// the open dialog scripted, and Form1 created the way the window mode
// creates it. Everything is stopped and removed at the end of the test.
#pragma once

#include <QPoint>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Unit1.h"
#include "test_machine.h"

class QTableWidget;

struct RecordedBox {
    std::string caption;  // "" for a box without caption
    std::string text;
    unsigned type = 0;
};

class MachineForm : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Application->CreateForm(Form1): FormCreate runs; then the window is
    // shown, as the message loop shows it.
    void CreateForm1();
    // The window's outer place and size as FormCreate left them, before the
    // window system showed the window.
    struct Place {
        int left = 0, top = 0, width = 0, height = 0;
    };
    Place created;

    [[nodiscard]] const std::string& Work() const { return work_; }
    [[nodiscard]] const std::string& Root() const { return root_; }
    [[nodiscard]] std::string TempFile(const std::string& name) const { return temp_ + "/" + name; }
    // A sparse image with one partition of 2 MiB at sector 2048.
    [[nodiscard]] std::string MakeImage(const std::string& name);

    // The definition of "L:" in force, "" when none.
    [[nodiscard]] static std::string Definition(char letter);
    [[nodiscard]] static bool IsDriverDrive(char letter);
    // The letters whose definition names a driver device, in order.
    [[nodiscard]] static std::string DriverLetters();

    // The next run of the open dialog chooses path, or cancels.
    static void ChooseFile(const std::string& path);
    static void CancelDialog();

    // Answers for the next Yes/No boxes, in order (IDYES / IDNO).
    void AnswerBoxes(const std::vector<int>& answers);
    // The boxes shown since the last call.
    [[nodiscard]] std::vector<RecordedBox> TakeBoxes();
    // Fails the test with the boxes' texts when any box was shown.
    void ExpectNoBoxes();

    // Rows of the list as the user sees them.
    [[nodiscard]] static QTableWidget* Table();
    [[nodiscard]] static int RowOf(char letter);
    [[nodiscard]] static std::string ImageOfRow(int row);
    static void LeftClickRow(int row);
    static void DoubleClickRow(int row);
    // A right click on a row: the button, then the context-menu request.
    static void RightClickRow(int row);

    // Runs tarnvale-machine with an admin command line; its output.
    [[nodiscard]] std::string Admin(const std::string& arguments, int* status = nullptr) const;
    // Runs the tarnvale executable in the working directory (offscreen);
    // its exit status, and its output in *output.
    [[nodiscard]] int RunTarnvale(const std::string& arguments, std::string* output = nullptr) const;

    [[nodiscard]] static std::string BinDir();

private:
    std::unique_ptr<TestMachine> machine_;
    std::string temp_;
    std::string root_;
    std::string work_;
    std::string boxFile_;
    std::string answerFile_;
    std::string oldDir_;
};
