#include "workflow/JXFRecords.h"

#include "platform/StringFormat.h"
#include "workflow/XmlDocument.h"

const char* DeviceStateInfo::GetStateText(int32_t state) {
  switch (state) {
    case 0: return "ready";
    case 1: return "running";
    case 2: return "error";
    case 3: return "offline";
    default: return "unknown";
  }
}

std::string DeviceStateInfo::Document() const {
  using XmlDocument::Escape;
  return platform::StringPrintf(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\t\t<!DOCTYPE DeviceState SYSTEM \"DeviceState.dtd\">\n\t\t"
      "<!--Veltrum DeviceState.xml file-->\n\t\t<DeviceState Version=\"%3.1f\"\n\t\tSupplier=\"Corvane GmbH "
      "Marlbeck\"\n\t\tApplication=\"Veltrum Quarnel Control Software Generation 3 \"\n\t\tTime=\"%s\">\n\t\t"
      "<Engines>\n\t\t<Engine Name=\"%s\"\n\t\tPlateType=\"%d\"\n\t\tPlateComment=\"%s\"\n\t\tPlateCount1=\"%d\"\n\t\t"
      "PlateCount2=\"%d\"\n\t\tSpoolerState=\"%s\"\n\t\tExposerState=\"%s\"\n\t\tProcessorState=\"%s\"\n\t\t"
      "BenderState=\"%s\"\n\t\tFeederState=\"%s\"\n\t\tPreloadState=\"%s\"/>\n\t\t</Engines>\n\t\t</DeviceState>",
      static_cast<double>(version), Escape(time).c_str(), Escape(engineName).c_str(), plateType,
      Escape(plateComment).c_str(), plateCounts[0], plateCounts[1], GetStateText(spooler), GetStateText(exposer),
      GetStateText(processor), GetStateText(bender), GetStateText(feeder), GetStateText(preload));
}

const char* JobTicketInfo::GetJobStateText(int32_t state) {
  switch (state) {
    case 1: return "in_progress";
    case 2: return "on_hold";
    case 3: return "completed";
    case 4: return "aborted";
    default: return "not_started";
  }
}

const char* JobTicketInfo::GetProcessStepText(int32_t step) {
  switch (step) {
    case 0: return "spooling";
    case 1: return "exposing";
    case 2: return "processing";
    case 3: return "bending";
    default: return "unknown";
  }
}

std::string JobTicketInfo::Document() const {
  using XmlDocument::Escape;
  return platform::StringPrintf(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\t\t<!DOCTYPE JobTicket SYSTEM \"JobTicket.dtd\">\n\t\t"
      "<!--JobTicket.xml file-->\n\t\t<JobTicket Version =\"1.0\"\n\t\tSupplier =\"Corvane GmbH Marlbeck\"\n\t\t"
      "Application =\"Veltrum Quarnel Control Software Generation 3 \"\n\t\tTime =\"%s\"\n\t\tEngineName =\"%s\"\n\t\t"
      "ProcessStep =\"%s\"\n\t\tJobName =\"%s\"\n\t\tJobState =\"%s\"\n\t\tJobStateInfo =\"%s\"/>",
      Escape(time).c_str(), Escape(engineName).c_str(), GetProcessStepText(processStep), Escape(jobName).c_str(),
      GetJobStateText(jobState), Escape(jobStateInfo).c_str());
}

std::string EngineNameOf(const std::string& computerName) { return computerName.substr(0, 15); }
