// The answers of the GUI's queries other than the status answer, and the parsers of
// their parameters.
#include <algorithm>

#include "app/Kommunikator.h"
#include "app/guilink/MessageProcessor.h"
#include "app/MicromirrorGeometry.h"

namespace {

// These shorthands return each element as a new string; everything in the answers below is sent
// through them, so callers join the results with +=.
std::string El(std::string_view text) { return MessageProcessor::MakeTextElement(text); }
std::string IntEl(int64_t value) { return MessageProcessor::MakeIntElement(value); }
std::string BoolEl(bool value) { return El(value ? "1" : "0"); }

// Sends the count first, so that an empty vector still yields one item, 0. The edges go out as
// top, bottom, left, right, which is not the member order of RECT: left 1, top 2, right 3, bottom
// 4 is sent as 3, 2, 4, 1, 3 when it is the second of three.
void AppendRects(std::string& s, const std::vector<RECT>& rects) {
  s += IntEl(static_cast<int64_t>(rects.size()));
  for (const RECT& r : rects) {
    s += IntEl(r.top);
    s += IntEl(r.bottom);
    s += IntEl(r.left);
    s += IntEl(r.right);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Answers

std::string MessageProcessor::ListAnswer(const std::vector<std::string>& texts) const {
  // The head carries the number of elements that follow, so it must match the number of El calls;
  // an empty list gives an answer with count 0 and only the end mark.
  std::string body;
  for (const std::string& text : texts) body += El(text);
  return BuildAnswerHead(static_cast<int>(texts.size())) + body + "n;KZ-EOT";
}

std::string MessageProcessor::RegistryAnswer(const std::string& key, const std::string& valueName,
                                             const std::string& text) const {
  // Key and value name come back in the order in which ParseRegistryRead takes them, followed by
  // the text that was read.
  return ListAnswer({key, valueName, text});
}

std::string MessageProcessor::FocusConfigAnswer(const FocusConfigTable& table) const {
  std::string body;
  // All numbers go before all texts, and the count in the head is the sum of both sizes.
  for (int32_t value : table.values) body += IntEl(value);
  for (const std::string& text : table.texts) body += El(text);
  return BuildAnswerHead(static_cast<int>(table.values.size() + table.texts.size())) + body + "n;KZ-EOT";
}

std::string MessageProcessor::TestAnswer(TestAutomationRecord& record) const {
  // The count has to be taken here, because the loop below empties record.results and the count is
  // needed again for the head.
  const int results = static_cast<int>(record.results.size());
  std::string body;
  body += IntEl(record.command);
  body += El(GetText(record.text));
  body += IntEl(results);
  // Consumes the results, so a second call with the same record reports none. The reference to the
  // front entry is valid only until pop_front, which therefore comes after its three texts.
  while (!record.results.empty()) {
    const TESTAUTOMATIONRESULTSTRUCT& result = record.results.front();
    body += El(GetText(result.name));
    body += El(GetText(result.description));
    body += El(GetText(result.result));
    record.results.pop_front();
  }
  for (uint16_t value : record.valuesB) body += IntEl(value);
  for (uint16_t value : record.valuesA) body += IntEl(value);
  // Three fixed elements (command, text, number of results), three per result and one per value: 2
  // results with 4 values in each table give 3 + 6 + 8 = 17.
  const int count = 3 + 3 * results + static_cast<int>(record.valuesB.size() + record.valuesA.size());
  return BuildAnswerHead(count) + body + "n;KZ-EOT";
}

std::string MessageProcessor::SaveFileAnswer(const std::vector<REGISTRYSAVEFILESTRUCT>& files) const {
  std::vector<std::string> texts;
  texts.reserve(files.size());
  // Each file becomes a single element in which the markers separate the fields: name a, comment b
  // and date c give "%Na%Cb%Dc;".
  for (const REGISTRYSAVEFILESTRUCT& file : files)
    texts.push_back("%N" + file.fileName + "%C" + file.comment + "%D" + file.creationDate + ";");
  return ListAnswer(texts);
}

std::string MessageProcessor::CameraMacroAnswer(const std::vector<CAMERA_MACRO>& macros) const {
  std::string body;
  for (const CAMERA_MACRO& macro : macros) {
    body += IntEl(macro.id);
    body += El(macro.text1);
    body += El(macro.text2);
  }
  // The factor 3 is the number of elements appended per macro and must change together with the
  // loop.
  return BuildAnswerHead(static_cast<int>(3 * macros.size())) + body + "n;KZ-EOT";
}

std::string MessageProcessor::ParameterTableAnswer(const ParameterTable& table) const {
  std::string body;
  for (const ParameterTableEntry& entry : table.entries) {
    body += El(entry.name);
    body += El(entry.valueText);
    body += BoolEl(entry.writable);
    body += IntEl(entry.access);
  }
  // Four elements per entry, so 5 entries announce 20; a new column needs a new factor here.
  return BuildAnswerHead(static_cast<int>(4 * table.entries.size())) + body + "n;KZ-EOT";
}

std::string MessageProcessor::HeadStatusAnswer(const std::vector<HeadStatusEntry>& heads) const {
  auto appendRow = [](std::string& s, const HeadStatusRow& row) {
    s += El(row.moduleName);
    s += El(row.statusText);
    s += El(row.stateDescription);
    s += El(row.condition);
  };
  std::string body;
  for (const HeadStatusEntry& head : heads) {
    appendRow(body, head.hwManager);
    // The update and command rows are interleaved, and update's size drives the index for both, so
    // command must hold at least as many rows.
    for (size_t j = 0; j < head.update.size(); ++j) {
      appendRow(body, head.update[j]);
      appendRow(body, head.command[j]);
    }
  }
  // 36 is 9 rows of 4 elements: the hwManager row and four pairs of update and command rows. The
  // constant is right only while update has four entries.
  return BuildAnswerHead(static_cast<int>(36 * heads.size())) + body + "n;KZ-EOT";
}

std::string MessageProcessor::JobLayoutAnswer(const JOBLAYOUTSTRUCT& layout) const {
  // The number of heads of the layout; the frame geometry is sent once per head.
  const int heads = std::clamp(layout.headCount, 0, 2);
  // The layout items are collected in s and wrapped at the end as one element, which is why the
  // head announces 1 however many items there are.
  std::string s;
  s += IntEl(layout.layoutMarker);
  s += IntEl(layout.automationType);
  s += IntEl(layout.flags);
  s += IntEl(layout.headCount);
  for (int h = 0; h < heads; ++h) {
    s += IntEl(theMicromirrorGeometry.frameLines);
    s += IntEl(theMicromirrorGeometry.linePixels);
  }
  s += IntEl(static_cast<int64_t>(layout.docks.size()));
  for (const DOCKSTRUCT& dock : layout.docks) {
    s += IntEl(dock.x);
    s += IntEl(dock.y);
    s += IntEl(static_cast<int32_t>(dock.type));
    // An entry without a dock object sends -1, so each dock keeps its four items.
    s += IntEl(dock.dock != nullptr ? dock.dock->GetDockNumber() : -1);
  }
  AppendRects(s, layout.headAreas);
  AppendRects(s, layout.vacuumFields);
  s += IntEl(layout.lampShutDownTemp);
  // Three constant zeros hold their places in the item order; removing them would shift everything
  // after them.
  for (int i = 0; i < 3; ++i) s += IntEl(0);
  s += El(layout.overlayPath1);
  s += El(layout.overlayPath2);
  s += El(layout.overlayPath3);
  s += BoolEl(layout.externalScanGui);
  s += IntEl(layout.layoutValue5);
  s += IntEl(layout.overlayAssistantType);
  s += El("0");
  s += El(layout.databasePassword);
  s += IntEl(layout.fixedValue);
  s += IntEl(layout.punchProgramCount);
  // Missing names are filled with empty elements so that the announced count stays true: a count
  // of 3 with one stored name sends that name and two empty texts.
  for (int32_t i = 0; i < layout.punchProgramCount; ++i)
    s += El(static_cast<size_t>(i) < layout.punchProgramNames.size() ? layout.punchProgramNames[static_cast<size_t>(i)] : std::string());
  s += El(layout.viewerPath);
  s += IntEl(layout.previewRotation);
  s += BoolEl(layout.compressorSensorPresent);
  s += IntEl(layout.layoutValue4);
  s += IntEl(layout.cameraPresent);
  // The items per head are grouped by kind, not by head. Two heads send both laser values and then
  // both module ranges; one head sends one value and one range; none sends neither.
  if (heads >= 1) s += IntEl(layout.laserLight1);
  if (heads == 2) s += IntEl(layout.laserLight2);
  if (heads >= 1) {
    s += IntEl(layout.firstModule1);
    s += IntEl(layout.lastModule1);
  }
  if (heads == 2) {
    s += IntEl(layout.firstModule2);
    s += IntEl(layout.lastModule2);
  }
  s += BoolEl(layout.preBumpActive);
  return BuildAnswerHead(1) + El(s) + "n;KZ-EOT";
}

// ---------------------------------------------------------------------------------------
// Parameters

RegistryRequest MessageProcessor::ParseRegistryRead(const MessageHeader& header, std::string& body) {
  RegistryRequest request;
  // Any other element count returns the default request and leaves body untouched.
  if (header.elementCount != 3) return request;
  // PopElement takes its element off body, so the order of these statements is the order of the
  // parameters in the message.
  request.key = PopElement(body);
  request.valueName = PopElement(body);
  request.type = ReadNumber(PopElement(body));
  return request;
}

RegistryRequest MessageProcessor::ParseRegistryWrite(const MessageHeader& header, std::string& body) {
  RegistryRequest request;
  // A write carries the same three parameters as a read plus the value, hence 4 elements;
  // otherwise the default request is returned.
  if (header.elementCount != 4) return request;
  request.key = PopElement(body);
  request.valueName = PopElement(body);
  request.type = ReadNumber(PopElement(body));
  request.value = PopElement(body);
  return request;
}

// Sets only the command and its two parameters; the texts, values and results already in record
// stay as they are.
void MessageProcessor::ParseTestRequest(std::string& body, TestAutomationRecord& record) {
  record.command = ReadNumber(PopElement(body));
  record.param1 = ReadNumber(PopElement(body));
  record.param2 = ReadNumber(PopElement(body));
}
