#include "src/automation/render.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "src/automation/operations.h"

namespace asp {

namespace {

// Copies stored text, replacing each three-byte surrogate form (ED A0..BF xx) with U+FFFD.
void appendUtf8(std::string& out, std::string_view s) {
  std::size_t at = 0;
  while (true) {
    std::size_t lead = s.find('\xED', at);
    if (lead == std::string_view::npos) break;
    if (lead + 1 < s.size() && static_cast<unsigned char>(s[lead + 1]) >= 0xA0) {
      out.append(s.data() + at, lead - at);
      out.append("\xEF\xBF\xBD");
      at = lead + 3;
    } else {
      out.append(s.data() + at, lead + 1 - at);
      at = lead + 1;
    }
  }
  out.append(s.data() + at, s.size() - at);
}

void appendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  // EVP_EncodeBlock counts in int and ends its output with a NUL: whole groups of three bytes are
  // encoded a slice at a time into room that has one byte more, which the last resize drops.
  constexpr std::size_t kSlice = std::size_t{3} << 20;
  std::size_t old = out.size();
  out.resize(old + (bytes.size() + 2) / 3 * 4 + 1);
  auto* to = reinterpret_cast<unsigned char*>(out.data() + old);
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    const std::size_t n = std::min(kSlice, bytes.size() - at);
    to += EVP_EncodeBlock(to, bytes.data() + at, static_cast<int>(n));
  }
  out.resize(static_cast<std::size_t>(to - reinterpret_cast<unsigned char*>(out.data())));
}

void render(std::string& out, const Variant& value, int depth) {
  switch (value.kind()) {
    case Kind::Empty:
    case Kind::Null:
      return;
    case Kind::String:
      if (value.asText().isAscii()) {
        out.append(value.asText().utf8());
      } else {
        appendUtf8(out, value.asText().utf8());
      }
      return;
    case Kind::Array: {
      const Array& array = value.asArray();
      if (array.elementKind() != Kind::Byte) throw AutomationError(errors::kTypeMismatch);
      appendBase64(out, array.byteData());
      return;
    }
    case Kind::Object: {
      // A default value that is an object again is followed a few steps, as textOf does.
      if (depth == 8) throw AutomationError(errors::kObjectDoesntSupport);
      Variant inner = defaultValueOf(value.asObject());
      render(out, inner, depth + 1);
      return;
    }
    default:
      appendTextOf(out, value);
      return;
  }
}

}  // namespace

void appendWriteText(std::string& out, const Variant& value) {
  std::size_t old = out.size();
  try {
    render(out, value, 0);
  } catch (...) {
    out.resize(old);
    throw;
  }
}

}  // namespace asp
