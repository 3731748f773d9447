// The GUI's queries (codes from 5000 up): each handler reads its parameters from the
// body, asks the Kommunikator and answers with the reply the processor builds. Queries
// that can fail say so in the reply's code: their own code plus 1 for success and plus
// 2 for failure (5043 for a status that could not be read).
#include "app/Error.h"
#include "app/guilink/GuiDispatch.h"
#include "app/guilink/LoopbackPeer.h"
#include "app/HeadStatusTable.h"
#include "app/Kommunikator.h"
#include "app/guilink/MessageProcessor.h"
#include "app/ParameterTable.h"

namespace {

// The status answer, or the answer of an empty record (code 5043) when the status cannot
// be read; success keeps the code, or sets successCode when one is given.
std::string StatusReply(QueryContext& c, int32_t successCode = 0) {
  MACHINESTATUSSTRUCT status;
  if (c.GetKommunikator().GetStatus(status, c.Header(), true)) {
    if (successCode != 0) c.SetCode(successCode);
  } else {
    c.SetCode(5043);
    status = MACHINESTATUSSTRUCT();
  }
  return c.Processor().StatusAnswer(status);
}

std::string TextAnswer(QueryContext& c, const std::string& text) { return c.Processor().ListAnswer({text}); }

std::string AutomationTest(QueryContext& c, bool answer) {
  TestAutomationRecord record;
  MessageProcessor::ParseTestRequest(c.Body(), record);
  if (std::shared_ptr<MachineInterface> machine = c.GetKommunikator().GetMachine())
    machine->ExecuteTestCommand(record);
  return answer ? c.Processor().TestAnswer(record) : c.Acknowledge();
}

std::string HeadQuery(QueryContext& c) {
  Kommunikator& k = c.GetKommunikator();
  MessageProcessor& p = c.Processor();
  const int32_t head = c.Header().head;
  switch (c.PopInt()) {
    case 1001: {
      std::string text = c.PopText();
      if (!k.GetHeadData(1001, head, text)) return c.Acknowledge();
      c.SetCode(1001);
      return TextAnswer(c, text);
    }
    case 1002:
      k.LogExposureStatus();
      return c.Acknowledge();
    case 1003:
      c.SetCode(1003);
      return p.HeadStatusAnswer(HeadStatusTable::Instance().Snapshot());
    case 4713: {
      ParameterTable table;
      const ParameterTriple triple = MessageProcessor::ParseParameterTriple(c.Header(), c.Body());
      table.unitMode = triple.flag ? 1 : 0;
      table.displayMode = triple.second;
      table.axis = triple.first;
      if (!k.SetHeadData(4713, head, &table)) return c.Acknowledge();
      c.SetCode(4713);
      return p.ParameterTableAnswer(table);
    }
    default:
      return c.Acknowledge();
  }
}

}  // namespace

void AddQueryHandlers(DispatchTable& table) {
  table.AddQuery(5000, [](QueryContext& c) { return StatusReply(c); });
  table.AddQuery(5030, [](QueryContext& c) {
    JOBLAYOUTSTRUCT layout;
    if (!c.GetKommunikator().GetJobLayout(layout)) return c.Acknowledge();
    // The database password is for a GUI on this computer only.
    if (!guilink::IsLoopbackPeer(c.Header().peerAddress)) layout.databasePassword.clear();
    return c.Processor().JobLayoutAnswer(layout);
  });
  table.AddQuery(5040, [](QueryContext& c) {
    if (c.GetKommunikator().IsAutomationIdleLong()) {
      c.SetCode(5041);
      return c.Acknowledge();
    }
    return StatusReply(c, 5042);
  });
  table.AddQuery(5050, [](QueryContext& c) {
    c.SetCode(c.GetKommunikator().CheckAndStartAutomation() ? 5051 : 5052);
    return c.Acknowledge();
  });
  table.AddQuery(5110, [](QueryContext& c) { return AutomationTest(c, false); });
  table.AddQuery(5111, [](QueryContext& c) { return AutomationTest(c, true); });
  table.AddQuery(5730, [](QueryContext& c) {
    FocusConfigTable focus;
    focus.head = c.Header().head;
    if (!c.GetKommunikator().SetHeadData(5730, focus.head, &focus)) {
      c.SetCode(5732);
      return c.Acknowledge();
    }
    c.SetCode(5731);
    return c.Processor().FocusConfigAnswer(focus);
  });

  // Registry.
  table.AddQuery(5800, [](QueryContext& c) {
    const RegistryRequest request = MessageProcessor::ParseRegistryRead(c.Header(), c.Body());
    if (guilink::IsDatabasePasswordName(request.valueName) && !guilink::IsLoopbackPeer(c.Header().peerAddress)) {
      Error(2036, "DatabasePassword is read only by a GUI on this computer", Error::WARNING);
      return c.Processor().RegistryAnswer(request.key, request.valueName, std::string());
    }
    const std::string text = c.GetKommunikator().ReadRegistryValue(request);
    return c.Processor().RegistryAnswer(request.key, request.valueName, text);
  });
  table.AddQuery(5801, [](QueryContext& c) {
    const RegistryRequest request = MessageProcessor::ParseRegistryRead(c.Header(), c.Body());
    const bool exists = c.GetKommunikator().KeyExists(request);
    return c.Processor().RegistryAnswer(request.key, request.valueName, exists ? "1" : "0");
  });
  table.AddQuery(5802, [](QueryContext& c) {
    std::vector<std::string> names;
    // A missing key is reported there.
    (void)c.GetKommunikator().GetRegistryServices().ListRegistryKeys(c.PopText(), names);
    return c.Processor().ListAnswer(names);
  });
  table.AddQuery(5803, [](QueryContext& c) {
    std::vector<std::string> names;
    (void)c.GetKommunikator().GetRegistryServices().ListRegistryValues(c.PopText(), names);
    return c.Processor().ListAnswer(names);
  });
  table.AddQuery(5810, [](QueryContext& c) {
    const RegistryRequest request = MessageProcessor::ParseRegistryWrite(c.Header(), c.Body());
    c.SetCode(c.GetKommunikator().WriteRegistryValue(request) ? 5811 : 5812);
    return c.Acknowledge();
  });
  table.AddQuery(5820, [](QueryContext& c) {
    // The parent key and the name of the key to delete below it.
    std::string body = c.Body();
    RegistryRequest request = MessageProcessor::ParseRegistryRead(c.Header(), body);
    request.key = c.PopText();
    request.valueName = c.PopText();
    (void)c.GetKommunikator().DeleteRegistryKey(request);
    return c.Acknowledge();
  });
  table.AddQuery(5830, [](QueryContext& c) {
    (void)c.GetKommunikator().SaveRegistryKey(c.PopText());
    return c.Acknowledge();
  });
  table.AddQuery(5840, [](QueryContext& c) {
    (void)c.GetKommunikator().RestoreRegistryKey(c.PopText());
    return c.Acknowledge();
  });
  table.AddQuery(5850, [](QueryContext& c) {
    std::vector<REGISTRYSAVEFILESTRUCT> files;
    (void)c.GetKommunikator().GetRegistrySaveFiles(files);
    return c.Processor().SaveFileAnswer(files);
  });

  // Texts and lists.
  table.AddQuery(6100, [](QueryContext& c) { return TextAnswer(c, c.GetKommunikator().GetText(c.PopInt())); });
  table.AddQuery(6220, [](QueryContext& c) {
    std::vector<std::string> files;
    c.GetKommunikator().GetJobList(files);
    return c.Processor().ListAnswer(files);
  });
  table.AddQuery(6230, [](QueryContext& c) {
    std::vector<std::string> files;
    c.GetKommunikator().GetNewJobList(files);
    return c.Processor().ListAnswer(files);
  });
  table.AddQuery(6240, [](QueryContext& c) {
    std::vector<std::string> files;
    c.GetKommunikator().GetDeletedJobList(files);
    return c.Processor().ListAnswer(files);
  });
  table.AddQuery(6250, [](QueryContext& c) {
    return TextAnswer(c, c.GetKommunikator().GetWorkflowCounterText(c.PopText(), 6250));
  });
  table.AddQuery(6300, [](QueryContext& c) {
    const int32_t a = c.PopInt();
    const int32_t b = c.PopInt();
    return TextAnswer(c, c.GetKommunikator().GetAutomationParameter(a, b));
  });
  table.AddQuery(6301, [](QueryContext& c) {
    const int32_t a = c.PopInt();
    const int32_t b = c.PopInt();
    const std::string value = c.PopText();
    return TextAnswer(c, c.GetKommunikator().SetAutomationParameter(a, b, value));
  });
  table.AddQuery(6400, [](QueryContext& c) {
    std::vector<CAMERA_MACRO> macros;
    if (std::shared_ptr<MachineInterface> machine = c.GetKommunikator().GetMachine()) machine->GetCameraMacros(macros);
    return c.Processor().CameraMacroAnswer(macros);
  });
  table.AddQuery(7002, HeadQuery);
}
