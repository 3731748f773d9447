// XmlDocument: the text side of the XML documents the status export writes for a prepress
// workflow: attribute values made safe, ISO-8859-1 text, and the write through a
// temporary file that is then moved over the document, so a reader never sees half of one.
#pragma once
#include <string>
#include <string_view>

namespace XmlDocument {

// An attribute value: & < > " ' escaped; UTF-8 sequences become ISO-8859-1 bytes, or
// numeric references ("&#8364;") for characters beyond it; bytes that are no UTF-8 are
// taken as ISO-8859-1 already; tab, CR and LF become references, other controls blanks,
// U+FFFE and U+FFFF question marks.
std::string Escape(std::string_view text);
// Every "\n" as CR LF.
std::string WithCrLf(std::string_view text);
// Writes text (already with CR LF) to path; a link at path is not followed. False with the
// system error in errorCode.
bool WriteFile(const std::string& path, const std::string& text, int& errorCode);
// Writes to temp, then moves it over path. 3516 INFO "filename: %s, Systemerror: %d" on a
// failed write (temp) or move (path). True when the document is in place.
bool WriteThroughTemp(const std::string& path, const std::string& temp, const std::string& text);
// The local time as "%Y%m%d%H%M%S" by the process clock.
std::string TimeText();

}  // namespace XmlDocument
