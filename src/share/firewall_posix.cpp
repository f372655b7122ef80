// Systems other than Windows have no firewall of this kind to read or change: nothing to do. Paths
// are compared as Windows compares them all the same, so that the decisions are the same here.

#include "share/firewall.h"

#include "platform/text.h"

#include <cwctype>

#include <locale.h>

namespace movinara {

namespace {

// The C library's Unicode case tables, whatever locale the process runs in.
locale_t unicodeTables() {
  static const locale_t tables = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return tables;
}

// The character's simple upper-case form as Windows' table gives it: within the Basic Multilingual
// Plane only (Windows folds UTF-16 units, never surrogate pairs), and without the two mappings to
// ASCII that the Unicode data has and Windows' table has not: dotless ı to I, long ſ to S.
char32_t upper(char32_t c) {
  if (c > 0xFFFF || c == 0x0131 || c == 0x017F) return c;
  if (c < 0x80 || unicodeTables() == static_cast<locale_t>(nullptr)) return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
  const auto folded = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicodeTables()));
  return folded > 0xFFFF ? c : folded;
}

} // namespace

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [x, xLength] = nextCharacter(a);
    auto [y, yLength] = nextCharacter(b);
    // Bytes that are not UTF-8 are compared as they are.
    if (xLength == 0 || yLength == 0) {
      if (xLength != yLength || a.front() != b.front()) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (upper(x) != upper(y)) return false;
    a.remove_prefix(xLength);
    b.remove_prefix(yLength);
  }
  return a.empty() && b.empty();
}

std::string windowsPathForm(const std::string& path) { return path; }

ProfilePolicy readPublicPolicy() { return {}; }

Firewall checkFirewall() { return Firewall::nothingToDo; }

Elevation askToAllowFirewall() { return Elevation::nothingToDo; }

int runFirewallHelper() { return 1; }

} // namespace movinara
