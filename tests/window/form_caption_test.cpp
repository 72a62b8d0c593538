// The window caption from the executable's FileVersion. This source is
// built twice: with a version block that has a FileVersion, and with one
// that has none (EXPECTED_FILE_VERSION is then empty).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "machine_fixture.h"

#ifndef EXPECTED_FILE_VERSION
#error "EXPECTED_FILE_VERSION names the FileVersion built into this test"
#endif

namespace {

using CaptionOnMachine = MachineForm;

TEST_F(CaptionOnMachine, CarriesTheExecutablesFileVersionInParentheses)
{
    char version[kVersionTextSize] = {};
    EXPECT_EQ(GetVersionString(Application->ExeName.Get().c_str(), "FileVersion", version),
              std::string(EXPECTED_FILE_VERSION).size() > 0);
    EXPECT_STREQ(version, EXPECTED_FILE_VERSION);

    CreateForm1();
    EXPECT_EQ(Form1->Caption.Get(), std::string("Tarnvale 镜像文件加载本地工具(") + EXPECTED_FILE_VERSION + ")");
}

TEST_F(CaptionOnMachine, NoVersionBlockGivesNoTextAndLeavesTheBufferAlone)
{
    const std::string plain = TempFile("plain.bin");
    std::FILE* f = std::fopen(plain.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("no version block here", f);
    std::fclose(f);
    char version[kVersionTextSize] = "untouched";
    EXPECT_FALSE(GetVersionString(plain.c_str(), "FileVersion", version));
    EXPECT_FALSE(GetVersionString("/nonexistent/file", "FileVersion", version));
    EXPECT_STREQ(version, "untouched");
}

}  // namespace
