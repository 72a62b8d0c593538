// Qt's own translations in the program's language.
#include "translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>
#include <vector>

#include <windows.h>

namespace {

// The language of the version block's first translation entry, 0 without one.
unsigned ProgramLanguage(const std::string& exePath) {
  DWORD handle = 0;
  // The size is asked first to allocate the block; a failure at any step gives 0.
  DWORD size = GetFileVersionInfoSizeA(exePath.c_str(), &handle);
  if (size == 0) return 0;
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(exePath.c_str(), 0, size, block.data())) return 0;
  LPVOID value = nullptr;
  UINT length = 0;
  // An entry is two 16-bit words, language then code page, hence at least 4 bytes; value points
  // into block, which must outlive the read.
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) || length < 4) return 0;
  const auto* words = static_cast<const WORD*>(value);
  return words[0];
}

std::vector<std::unique_ptr<QTranslator>>& Installed() {
  // Qt does not take ownership of an installed translator, so this list keeps it alive; a
  // non-empty list also marks the work as done.
  static std::vector<std::unique_ptr<QTranslator>> translators;
  return translators;
}

}  // namespace

std::string LocaleOfLanguage(unsigned languageId) {
  // Matches the whole id, not just the primary language: 0x0407 gives "de_DE", but 0x0807 gives
  // "".
  switch (languageId) {
    case 0x0804: return "zh_CN";
    case 0x1004: return "zh_SG";
    case 0x0404: return "zh_TW";
    case 0x0c04: return "zh_HK";
    case 0x0411: return "ja_JP";
    case 0x0412: return "ko_KR";
    case 0x0407: return "de_DE";
    case 0x040c: return "fr_FR";
    case 0x0410: return "it_IT";
    case 0x0c0a: return "es_ES";
    case 0x0419: return "ru_RU";
    case 0x0409: return "en_US";
    default: return "";
  }
}

bool InstallQtTranslations(const std::string& exePath) {
  // A repeated call returns true without loading again; without an application object nothing is
  // installed.
  if (!QCoreApplication::instance() || !Installed().empty()) return !Installed().empty();
  const std::string name = LocaleOfLanguage(ProgramLanguage(exePath));
  const QLocale locale = name.empty() ? QLocale::system() : QLocale(QString::fromStdString(name));
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // qtbase holds the texts of the dialogs and their buttons.
  auto translator = std::make_unique<QTranslator>();
  // On failure the list stays empty, so a later call tries again.
  if (translator->load(locale, "qtbase", "_", folder)) {
    QCoreApplication::installTranslator(translator.get());
    // Moving the unique_ptr leaves the translator at the address Qt was given.
    Installed().push_back(std::move(translator));
  }
  return !Installed().empty();
}
