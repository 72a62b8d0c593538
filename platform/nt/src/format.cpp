// The kernel's printf, shared by DbgPrint (8-bit format, output UTF-8) and
// swprintf (16-bit format and output). Integer widths follow Windows: "l"
// is 32 bits, "I64"/"ll" 64 bits, "I" pointer-sized. Strings: %s is the
// format's own width (narrow for DbgPrint, wide for swprintf), %S the other
// one, %hs narrow, %ls/%ws wide, %Z an ANSI_STRING*, %wZ a UNICODE_STRING*.
// A null string argument prints "(null)"; widths and precisions are capped
// so that no argument can make the output unbounded.
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel_log.h"
#include "kernel_names.h"
#include "kernel_state.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

// A field width or precision above this is held to it: a driver that prints
// "%999999999d" gets a long field, not a gigabyte of spaces.
constexpr int kMaxWidth = 4096;

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;
  enum Size { Default, Half, Long32, Long64, Pointer, SizeT } size = Default;
  bool wideHint = false;   // 'w' or 'l' before s/c/Z
  bool narrowHint = false; // 'h' before s/c
};

// Output is collected as UTF-16 code units; the narrow front-end converts.
class Out {
 public:
  explicit Out(bool narrowOutput) : narrow(narrowOutput) {}
  void Put(char16_t c) {
    if (narrow) {
      if (c < 0x80) PutByte(static_cast<unsigned char>(c));
      else PutWide(std::u16string_view(&c, 1));
    } else if (w.size() < kMaxOutput) {
      w.push_back(c);
    }
  }
  // A byte of the format's literal text (UTF-8 in a narrow format).
  void PutByte(unsigned char b) {
    if (narrow) {
      if (n.size() < kMaxOutput) n.push_back(static_cast<char>(b));
    } else if (w.size() < kMaxOutput) {
      w.push_back(b);
    }
  }
  void PutAscii(std::string_view a) {
    for (char c : a) PutByte(static_cast<unsigned char>(c));
  }
  void PutWide(std::u16string_view s) {
    if (narrow) {
      std::string u = Utf16ToUtf8(s);
      if (n.size() + u.size() <= kMaxOutput) n += u;
    } else {
      for (char16_t c : s) Put(c);
    }
  }
  const bool narrow;
  std::string n;
  std::u16string w;
  // One formatted text: the debug log keeps lines, not whole memory dumps.
  static constexpr size_t kMaxOutput = 1 << 20;
};

void Pad(Out& o, int n, char16_t c) {
  for (int i = 0; i < n; ++i) o.Put(c);
}

void EmitField(Out& o, const Spec& sp, std::u16string_view body) {
  int pad = sp.width > static_cast<int>(body.size()) ? sp.width - static_cast<int>(body.size()) : 0;
  if (!sp.left) Pad(o, pad, u' ');
  o.PutWide(body);
  if (sp.left) Pad(o, pad, u' ');
}

// How a conversion writes its number: the base, the case of its digits,
// whether it has a sign, and whether it is a pointer (always all digits of
// the machine's pointer width).
struct NumberForm {
  int base;
  bool upper;
  bool isSigned;
  bool pointer;
};
constexpr NumberForm kSignedDecimal{10, false, true, false};  // %d %i
constexpr NumberForm kUnsignedDecimal{10, false, false, false};  // %u
constexpr NumberForm kHexLower{16, false, false, false};  // %x
constexpr NumberForm kHexUpper{16, true, false, false};  // %X
constexpr NumberForm kOctal{8, false, false, false};  // %o
constexpr NumberForm kPointer{16, true, false, true};  // %p

void EmitNumber(Out& o, const Spec& sp, uint64_t magnitude, bool negative, const NumberForm& form) {
  const int base = form.base;
  const bool upper = form.upper, isSigned = form.isSigned, forcePointer = form.pointer;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string num;
  if (magnitude == 0 && sp.precision != 0) num = "0";
  while (magnitude) {
    num.insert(num.begin(), digits[magnitude % base]);
    magnitude /= base;
  }
  int precision = sp.precision > kMaxWidth ? kMaxWidth : sp.precision;
  if (forcePointer) precision = KernelState().architecture == Architecture::x86 ? 8 : 16;
  if (precision >= 0 && static_cast<int>(num.size()) < precision) num.insert(0, precision - num.size(), '0');
  std::string prefix;
  if (isSigned) {
    if (negative) prefix = "-";
    else if (sp.plus) prefix = "+";
    else if (sp.space) prefix = " ";
  }
  if (sp.alt && base == 16 && num != "0" && !forcePointer) prefix += upper ? "0X" : "0x";
  if (sp.alt && base == 8 && (num.empty() || num[0] != '0')) prefix += "0";
  int total = static_cast<int>(prefix.size() + num.size());
  int pad = sp.width > total ? sp.width - total : 0;
  if (sp.zero && !sp.left && sp.precision < 0) {
    o.PutAscii(prefix);
    Pad(o, pad, u'0');
    o.PutAscii(num);
    return;
  }
  if (!sp.left) Pad(o, pad, u' ');
  o.PutAscii(prefix);
  o.PutAscii(num);
  if (sp.left) Pad(o, pad, u' ');
}

// The decimal width or precision at p, held to kMaxWidth however many
// digits follow; p moves past all of them.
template <typename C>
int ReadCount(const C*& p) {
  int n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n <= kMaxWidth) n = n * 10 + (*p - '0');
    ++p;
  }
  return n > kMaxWidth ? kMaxWidth : n;
}

// Reads format characters through a small adapter so that the narrow and
// the wide format share one parser.
template <typename C>
void Format(Out& o, const C* fmt, va_list ap, bool wideFormat) {
  if (!fmt) {
    o.PutAscii("(null)");
    return;
  }
  for (const C* p = fmt; *p; ++p) {
    if (*p != '%') {
      if constexpr (sizeof(C) == 1) {
        o.PutByte(static_cast<unsigned char>(*p));
      } else {
        o.Put(static_cast<char16_t>(*p));
      }
      continue;
    }
    const C* start = p;
    ++p;
    if (*p == '%') {
      o.Put(u'%');
      continue;
    }
    Spec sp;
    for (;; ++p) {
      if (*p == '-') sp.left = true;
      else if (*p == '+') sp.plus = true;
      else if (*p == ' ') sp.space = true;
      else if (*p == '#') sp.alt = true;
      else if (*p == '0') sp.zero = true;
      else break;
    }
    if (*p == '*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        sp.left = true;
        w = w == INT32_MIN ? kMaxWidth : -w;
      }
      sp.width = w > kMaxWidth ? kMaxWidth : w;
      ++p;
    } else {
      sp.width = ReadCount(p);
    }
    if (*p == '.') {
      ++p;
      sp.precision = 0;
      if (*p == '*') {
        int pr = va_arg(ap, int);
        sp.precision = pr < 0 ? -1 : (pr > kMaxWidth ? kMaxWidth : pr);
        ++p;
      } else {
        sp.precision = ReadCount(p);
      }
    }
    // Size prefixes.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      sp.size = Spec::Long64;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      sp.size = Spec::Long32;
      p += 3;
    } else if (p[0] == 'I') {
      sp.size = Spec::Pointer;
      p += 1;
    } else if (p[0] == 'l' && p[1] == 'l') {
      sp.size = Spec::Long64;
      p += 2;
    } else if (p[0] == 'l') {
      sp.size = Spec::Long32;
      sp.wideHint = true;
      p += 1;
    } else if (p[0] == 'w') {
      sp.wideHint = true;
      p += 1;
    } else if (p[0] == 'h') {
      sp.size = Spec::Half;
      sp.narrowHint = true;
      p += 1;
      if (*p == 'h') ++p;
    } else if (p[0] == 'z' || p[0] == 't' || p[0] == 'j') {
      sp.size = p[0] == 'j' ? Spec::Long64 : Spec::SizeT;
      p += 1;
    }
    C conv = *p;
    auto readSigned = [&]() -> int64_t {
      switch (sp.size) {
        case Spec::Long64: return va_arg(ap, long long);
        case Spec::Pointer:
        case Spec::SizeT: return va_arg(ap, intptr_t);
        case Spec::Half: return static_cast<short>(va_arg(ap, int));
        default: return va_arg(ap, int);
      }
    };
    auto readUnsigned = [&]() -> uint64_t {
      switch (sp.size) {
        case Spec::Long64: return va_arg(ap, unsigned long long);
        case Spec::Pointer:
        case Spec::SizeT: return va_arg(ap, uintptr_t);
        case Spec::Half: return static_cast<unsigned short>(va_arg(ap, unsigned int));
        default: return va_arg(ap, unsigned int);
      }
    };
    bool wideArg = sp.wideHint || (!sp.narrowHint && wideFormat);
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v = readSigned();
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        EmitNumber(o, sp, mag, v < 0, kSignedDecimal);
        break;
      }
      case 'u': EmitNumber(o, sp, readUnsigned(), false, kUnsignedDecimal); break;
      case 'x': EmitNumber(o, sp, readUnsigned(), false, kHexLower); break;
      case 'X': EmitNumber(o, sp, readUnsigned(), false, kHexUpper); break;
      case 'o': EmitNumber(o, sp, readUnsigned(), false, kOctal); break;
      case 'p': {
        Spec ps = sp;
        ps.size = Spec::Pointer;
        EmitNumber(o, ps, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, kPointer);
        break;
      }
      case 'c':
      case 'C': {
        bool wide = conv == 'C' ? !wideFormat || sp.wideHint : wideArg;
        int v = va_arg(ap, int);
        char16_t ch = wide ? static_cast<char16_t>(v) : static_cast<char16_t>(static_cast<unsigned char>(v));
        EmitField(o, sp, std::u16string_view(&ch, 1));
        break;
      }
      case 's':
      case 'S': {
        bool wide = conv == 'S' ? (sp.narrowHint ? false : !wideFormat) : wideArg;
        std::u16string body;
        if (wide) {
          const char16_t* s = va_arg(ap, const char16_t*);
          if (!s) body = u"(null)";
          else
            for (size_t i = 0; s[i] && (sp.precision < 0 || static_cast<int>(i) < sp.precision); ++i) body.push_back(s[i]);
        } else {
          const char* s = va_arg(ap, const char*);
          if (!s) body = u"(null)";
          else {
            size_t n = 0;
            while (s[n] && (sp.precision < 0 || static_cast<int>(n) < sp.precision)) ++n;
            if (o.narrow) {
              // Narrow into narrow: the bytes as they are, whatever their code page.
              int pad = sp.width > static_cast<int>(n) ? sp.width - static_cast<int>(n) : 0;
              if (!sp.left) Pad(o, pad, u' ');
              for (size_t k = 0; k < n; ++k) o.PutByte(static_cast<unsigned char>(s[k]));
              if (sp.left) Pad(o, pad, u' ');
              break;
            }
            body = Utf8ToUtf16(std::string_view(s, n));
          }
        }
        EmitField(o, sp, body);
        break;
      }
      case 'Z': {
        std::u16string body;
        if (sp.wideHint) {
          auto* us = va_arg(ap, const UNICODE_STRING*);
          if (!us || !us->Buffer) body = u"(null)";
          else body.assign(us->Buffer, us->Length / sizeof(WCHAR));
        } else {
          auto* as = va_arg(ap, const ANSI_STRING*);
          if (!as || !as->Buffer) body = u"(null)";
          else body = Utf8ToUtf16(std::string_view(as->Buffer, as->Length));
        }
        if (sp.precision >= 0 && body.size() > static_cast<size_t>(sp.precision)) body.resize(sp.precision);
        EmitField(o, sp, body);
        break;
      }
      case 'n':
        (void)va_arg(ap, void*);  // never written through
        break;
      default:
        // Unknown or truncated specifier: print it as written.
        for (const C* q = start; q <= p && *q; ++q) o.Put(static_cast<char16_t>(*q));
        if (!*p) return;
        break;
    }
  }
}

}  // namespace

std::string FormatNarrow(const char* fmt, va_list ap) {
  Out o(true);
  Format(o, fmt, ap, false);
  return o.n;
}

std::u16string FormatWide(const char16_t* fmt, va_list ap) {
  Out o(false);
  Format(o, fmt, ap, true);
  return o.w;
}

}  // namespace tarn::kernel
