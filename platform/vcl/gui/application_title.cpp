// The application title derived from the executable's path, the same for
// both back-ends.
#include "vcl/forms.h"

std::string DefaultApplicationTitle(std::string_view exePath) {
  size_t slash = exePath.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? exePath : exePath.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  std::string title(name);
  // ASCII letters only, whatever the locale: bytes of multi-byte characters
  // stay as they are.
  for (size_t i = 1; i < title.size(); ++i) {
    if (title[i] >= 'A' && title[i] <= 'Z') title[i] = static_cast<char>(title[i] - 'A' + 'a');
  }
  return title;
}
