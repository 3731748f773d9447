// Fuzz entry: the escaping of outside text (job file names, layout names) into the export's
// documents. Whatever the bytes, the ticket holding them is a well-formed document whose
// text is ISO-8859-1 without raw control characters, and printable ASCII reads back as it
// was.
#include <expat.h>

#include <string>

#include "tests/support/FuzzCheck.h"
#include "workflow/JXFRecords.h"
#include "workflow/XmlDocument.h"

namespace {

struct Read {
  std::string jobName;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string escaped = XmlDocument::Escape(text);
  for (unsigned char c : escaped) ORVIX_FUZZ_CHECK(c >= 0x20 || c == '\t');

  JobTicketInfo info;
  info.jobName = text;
  info.jobStateInfo = text;
  const std::string document = XmlDocument::WithCrLf(info.Document());
  Read read;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &read);
  XML_SetStartElementHandler(parser, [](void* user, const XML_Char*, const XML_Char** attributes) {
    for (int i = 0; attributes[i] != nullptr; i += 2) {
      if (std::string(attributes[i]) == "JobName") static_cast<Read*>(user)->jobName = attributes[i + 1];
    }
  });
  const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  ORVIX_FUZZ_CHECK(ok);
  bool printable = true;
  for (unsigned char c : text) printable = printable && c >= 0x20 && c < 0x7F;
  if (printable) ORVIX_FUZZ_CHECK(read.jobName == text);
  return 0;
}
