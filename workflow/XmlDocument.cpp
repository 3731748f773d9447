/*
 * Turns text into ISO-8859-1 XML attribute values and puts finished documents on disk. Escape
 * handles one value at a time and relies on DecodeUtf8 to tell real UTF-8 from bytes taken as they
 * are. WithCrLf is meant for the assembled document, before it is written. WriteThroughTemp builds
 * on WriteFile and moves the result into place only after the write and the close have both
 * succeeded. Nothing here keeps state between calls.
 */
#include "workflow/XmlDocument.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdio>

#include "app/Error.h"
#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/LastError.h"

namespace XmlDocument {

namespace {

void Reference(std::string& out, uint32_t code) { out += "&#" + std::to_string(code) + ";"; }

// The code point of a well-formed UTF-8 sequence at text[i] and its length, or 0 length.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& code) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  size_t len = 0;
  // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so neither
  // range counts as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to text[i + len - 1]; a sequence cut off by the end
  // of the text counts as malformed.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC (8364).
    code = (code << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, such as E0 80 AF, which would yield 0x2F, and also surrogates.
  const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      uint32_t code = 0;
      const size_t len = DecodeUtf8(text, i, code);
      if (len == 0) {
        code = c;  // already ISO-8859-1
        i += 1;
      } else {
        i += len;
      }
      if (code == 0xFFFE || code == 0xFFFF) {
        out.push_back('?');  // not characters of XML, not even as references
      } else if (code >= 0x80 && code <= 0x9F) {
        Reference(out, code);  // C1 controls are not characters of a document
      } else if (code <= 0xFF) {
        out.push_back(static_cast<char>(code));
      } else {
        Reference(out, code);
      }
      continue;
    }
    // Advances before the switch, as the loop header has no increment.
    ++i;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c == '\t' || c == '\n' || c == '\r') {
          Reference(out, c);  // kept through attribute-value normalisation
        } else if (c < 0x20) {
          out.push_back(' ');  // no XML 1.0 document may hold these, not even as references
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    // Looks at "\n" alone, so text that already has CR LF would gain a second CR; apply it once.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

bool WriteFile(const std::string& path, const std::string& text, int& errorCode) {
  platform::FileOps& ops = platform::GetFileOps();
  // Hot folders are written from outside: a link planted at a document's name is not
  // followed (the move over the final name replaces a link itself).
  const int fd = ops.Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    errorCode = static_cast<int>(platform::GetLastError());
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ops.Write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      // A write of zero bytes sets no system error and would keep the loop running, so it ends as
      // a full disk.
      errorCode = n < 0 ? static_cast<int>(platform::GetLastError()) : ENOSPC;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Close runs even after a failed write, but its error is reported only if no earlier one is
  // held.
  if (!ops.Close(fd) && ok) {
    errorCode = static_cast<int>(platform::GetLastError());
    ok = false;
  }
  return ok;
}

bool WriteThroughTemp(const std::string& path, const std::string& temp, const std::string& text) {
  int code = 0;
  if (!WriteFile(temp, text, code)) {
    Error(Error::INFO, 3516, -1, "filename: %s, Systemerror: %d", temp.c_str(), code);
    return false;
  }
  if (!platform::GetFileOps().Rename(temp, path)) {
    Error(Error::INFO, 3516, -1, "filename: %s, Systemerror: %d", path.c_str(),
          static_cast<int>(platform::GetLastError()));
    return false;
  }
  return true;
}

std::string TimeText() {
  const platform::WallTime t = platform::GetClock().WallNow();
  char text[32];
  // Fixed widths make the text sort by time: 5 March 2024, 07:08:09 gives 20240305070809.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

}  // namespace XmlDocument
