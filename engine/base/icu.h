// ICU's common library (Unicode properties and full case mapping), loaded on first use: only
// driver codes and transcript words need it, and linked, every command would load it and its
// 30 MB data library at start. The header gives the types; these are the calls the engine makes.
#pragma once

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace kvt::icu {

struct Icu {
  decltype(&u_charType) char_type = nullptr;
  decltype(&u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&u_strFromUTF8) str_from_utf8 = nullptr;
  decltype(&u_strToUTF8) str_to_utf8 = nullptr;
  decltype(&u_strToLower) str_to_lower = nullptr;
  decltype(&u_strToUpper) str_to_upper = nullptr;
};

// The library, loaded once, thread-safely. A missing or foreign one is an installation fault
// that no caller can work around: one line naming it, then the process stops.
const Icu& lib();

}  // namespace kvt::icu
