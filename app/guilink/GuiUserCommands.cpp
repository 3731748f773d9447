// The GUI's user commands (codes below 5000): each handler runs on the command's own
// CommandExecution thread, reads its parameters from its copies of the header and the
// message and calls the Kommunikator. The commands whose effect the GUI must see in
// place when the acknowledgement arrives (moves, camera commands, the focus parameter,
// hot folders; the job commands elsewhere) do their work before the acknowledgement
// (AfterWork); all others let it go first (BeforeWork). Results reach the GUI only
// through its status and error-list polls.
#include <array>

#include "app/Error.h"
#include "app/guilink/GuiDispatch.h"
#include "app/Kommunikator.h"
#include "app/guilink/MessageProcessor.h"
#include "platform/Thread.h"

namespace {

using Signal = DispatchTable::Signal;

// This is a head number from the message header, not an index. Only some handlers expand it into
// heads 0 and 1 themselves; others pass it on unchanged.
constexpr int32_t kBothHeads = 9999;
// Longer names are cut to this many characters, not refused.
constexpr size_t kMaxTestPictureName = 259;

bool IsOneHead(int32_t head) { return head == 0 || head == 1; }
// Used where 9999 is a valid target. Handlers that need a real index test IsOneHead instead, which
// refuses 9999.
bool IsHeadOrBoth(int32_t head) { return IsOneHead(head) || head == kBothHeads; }

// The value comes from the message text through FirstElementValue, not from a pop, so this can run
// after SetHeadData as it does for 1020 and 1030. The code is a parameter because the registration
// loop captures it per entry.
void MachineCommand(CommandContext& c, int32_t code) {
  MachineCommandWords words;
  MessageProcessor::MachineCommandWordsFor(code, c.Header().head, MessageProcessor::FirstElementValue(c.MessageText()),
                                           words);
  (void)c.GetKommunikator().ExecuteMachineCommand(words);
}

ParameterTriple Triple(CommandContext& c) { return MessageProcessor::ParseParameterTriple(c.Header(), c.Body()); }

// Command 1004 is an envelope: its first element picks the sub-command, and an unlisted number
// ends without any call. Each parameter is taken into a local first, because C++ leaves the
// evaluation order of function arguments open and pops must follow the element order of the
// message.
void HeadSubCommand(CommandContext& c) {
  Kommunikator& k = c.GetKommunikator();
  const int32_t head = c.Header().head;
  switch (c.PopInt()) {
    case 1494: {
      const ParameterTriple triple = Triple(c);
      const int32_t value = c.PopInt();
      const std::string text = c.PopText();
      (void)k.HeadCommand(1494, head, value, text, triple);
      break;
    }
    // The header's head is not passed on here, unlike in 1494 and 4712.
    case 4711:
      (void)k.HeadCommandAll(4711, Triple(c));
      break;
    case 4712: {
      // This form carries no number, so HeadCommand gets -1 where 1494 passes its popped value.
      const ParameterTriple triple = Triple(c);
      const std::string text = c.PopText();
      (void)k.HeadCommand(4712, head, -1, text, triple);
      break;
    }
    default:
      break;
  }
}

// One plate stack of the cassette reload: three elements, and eight more when the
// second says the stack is present.
PLATESTACK_STRUCT ReloadStack(CommandContext& c) {
  PLATESTACK_STRUCT stack;
  // Slot 0 stays empty so that the indexes equal the element positions used below.
  std::array<std::string, 12> e;  // e[1] .. e[11], the stack's elements
  // The third element is popped before the presence test, so an absent stack still uses up exactly
  // three elements. Taking fewer or more would make the next stack start at the wrong element.
  for (int i = 1; i <= 3; ++i) e[i] = c.PopText();
  // Zero and negative numbers both mean absent. In that case only type is set here, so a reader of
  // the stack must look at type first.
  if (MessageProcessor::ReadNumber(e[2]) <= 0) {
    stack.type = -1;  // absent
    return stack;
  }
  for (int i = 4; i <= 11; ++i) e[i] = c.PopText();
  auto number = [&e](int i) { return MessageProcessor::ReadNumber(e[i]); };
  // The fields are filled by element position, not in message order: type is element 3, the plate
  // layout 4, the sizes 5 and 6, the thickness 7, the punch program 8. Element 1 is popped but not
  // used.
  stack.type = number(3);
  stack.plateCount = number(9);
  stack.plateEdgeX = number(11);
  stack.sizeX = number(5);
  stack.sizeY = number(6);
  stack.thickness = number(7);
  SetText(stack.punchProgram, e[8]);
  stack.autoProgram = number(10);
  SetText(stack.plateLayout, e[4]);
  return stack;
}

// The message length varies with the stacks: three leading texts, 3 or 11 elements per stack and
// one trailing text, so 10 elements when both are absent and 26 when both are present.
void ReloadCassette(CommandContext& c) {
  const std::string first = c.PopText();
  const std::string second = c.PopText();
  const std::string third = c.PopText();
  // Two separate statements make sure that the first stack is popped first; as arguments of one
  // call their order would be open.
  const PLATESTACK_STRUCT stack1 = ReloadStack(c);
  const PLATESTACK_STRUCT stack2 = ReloadStack(c);
  (void)c.PopText();  // sent, not used
  c.GetKommunikator().ReloadCassette(second, MessageProcessor::ReadNumber(first), MessageProcessor::ReadNumber(third),
                                     stack1, stack2);
}

// All handlers registered here finish their work before the GUI gets its acknowledgement, so a
// slow call in one of them delays that acknowledgement.
void AddTableA(DispatchTable& table) {
  table.AddCommand(1422, Signal::AfterWork, [](CommandContext& c) {
    (void)c.GetKommunikator().MoveMotor(c.Header().head, c.PopInt(), true);
  });
  table.AddCommand(1423, Signal::AfterWork, [](CommandContext& c) {
    (void)c.GetKommunikator().MoveMotor(c.Header().head, c.PopInt(), false);
  });
  table.AddCommand(1531, Signal::AfterWork, [](CommandContext& c) {
    // Without an element there is nothing to pop, so the command ends before the camera is called.
    if (c.Header().elementCount < 1) return;
    (void)c.GetKommunikator().StartCameraExposure(c.Header().head, c.PopInt());
  });
  table.AddCommand(1532, Signal::AfterWork, [](CommandContext& c) {
    // The count is tested before the first pop, so a short message never leads to a half-filled
    // command: 10 elements give no call, 11 or more go on.
    if (c.Header().elementCount < 11) return;
    CAMERACOMMANDSTRUCT command;
    // The header's head serves twice, as the command id inside the structure and as the first
    // argument of the call.
    command.commandId = c.Header().head;
    for (std::string& text : command.texts) text = c.PopText();
    (void)c.GetKommunikator().ExecuteCameraCommand(c.Header().head, command);
  });
  // The two pops stand outside the try block, so only a failure of SetFocusParameter itself
  // becomes error 311.
  table.AddCommand(1740, Signal::AfterWork, [](CommandContext& c) {
    const int32_t a = c.PopInt();
    const int32_t b = c.PopInt();
    try {
      (void)c.GetKommunikator().SetFocusParameter(c.Header().head, a, b);
    } catch (...) {
      // This must stay first in the handler: catch (...) also takes the exception that ends a
      // thread, and that one has to travel on instead of being turned into error 311.
      platform::RethrowIfThreadExit();
      // The Error is constructed but not thrown, so the original exception ends here.
      Error(311, "", Error::FATAL);
    }
  });
  // The message order differs from the argument order: the folder type is the third element, but
  // goes to AddFolder last and as a number. Swapping the pops to match the call would exchange the
  // two types.
  table.AddCommand(2200, Signal::AfterWork, [](CommandContext& c) {
    const std::string path = c.PopText();
    const std::string rule = c.PopText();
    const std::string folderType = c.PopText();
    const std::string workflowType = c.PopText();
    c.GetKommunikator().AddFolder(path, rule, workflowType, MessageProcessor::ReadNumber(folderType));
  });
  table.AddCommand(2210, Signal::AfterWork, [](CommandContext& c) { c.GetKommunikator().DeleteFolder(c.PopText()); });
  table.AddCommand(2211, Signal::AfterWork, [](CommandContext& c) { c.GetKommunikator().ResetHotFolders(); });
}

void AddHeadAndMachineCommands(DispatchTable& table) {
  table.AddCommand({1000, 1010, 1011}, Signal::BeforeWork, [](CommandContext& c) {
    (void)c.GetKommunikator().SetHeadData(c.Header().code, c.Header().head, nullptr);
  });
  // The forwarded code is the first element, not the header's code: 1002 with element 1010 makes
  // the same call as command 1010 itself.
  table.AddCommand(1002, Signal::BeforeWork, [](CommandContext& c) {
    (void)c.GetKommunikator().SetHeadData(c.PopInt(), c.Header().head, nullptr);
  });
  // The machine code comes from the message here, while 1080 and 1090 below send their own command
  // code.
  table.AddCommand(1003, Signal::BeforeWork, [](CommandContext& c) { c.GetKommunikator().ExecuteMachineCode(c.PopInt()); });
  table.AddCommand(1004, Signal::BeforeWork, HeadSubCommand);
  // The text is an input and a local buffer at once; whatever GetHeadData leaves in it is dropped
  // when the handler returns.
  table.AddCommand({1012, 1013}, Signal::BeforeWork, [](CommandContext& c) {
    std::string text = c.PopText();
    (void)c.GetKommunikator().GetHeadData(c.Header().code, c.Header().head, text);
  });
  // The head data always goes out for both heads, whatever the header says, and before the machine
  // command. The machine command still uses the header's head.
  table.AddCommand({1020, 1030}, Signal::BeforeWork, [](CommandContext& c) {
    (void)c.GetKommunikator().SetHeadData(c.Header().code, kBothHeads, nullptr);
    MachineCommand(c, c.Header().code);
  });
  // ResetLampCounter is called with real head indexes only, so 9999 is split into two calls and
  // any other number does nothing.
  table.AddCommand(1040, Signal::BeforeWork, [](CommandContext& c) {
    const int32_t head = c.Header().head;
    if (IsOneHead(head)) {
      c.GetKommunikator().ResetLampCounter(head);
    } else if (head == kBothHeads) {
      c.GetKommunikator().ResetLampCounter(0);
      c.GetKommunikator().ResetLampCounter(1);
    }
  });
  table.AddCommand({1080, 1090}, Signal::BeforeWork,
                   [](CommandContext& c) { c.GetKommunikator().ExecuteMachineCode(c.Header().code); });
  table.AddCommand(1120, Signal::BeforeWork, [](CommandContext& c) { c.GetKommunikator().ResetHeadLogic(); });
  table.AddCommand(1160, Signal::BeforeWork, [](CommandContext& c) {
    c.GetKommunikator().DropOnDock(MessageProcessor::FirstElementValue(c.MessageText()));
  });
  table.AddCommand(1170, Signal::BeforeWork, [](CommandContext& c) {
    c.GetKommunikator().RemoveFromDock(MessageProcessor::FirstElementValue(c.MessageText()));
  });
  // The header's head is ignored: both heads get the code, head 0 first.
  table.AddCommand({1350, 1351, 1533, 1534}, Signal::BeforeWork, [](CommandContext& c) {
    (void)c.GetKommunikator().SetHeadData(c.Header().code, 0, nullptr);
    (void)c.GetKommunikator().SetHeadData(c.Header().code, 1, nullptr);
  });
  table.AddCommand(1420, Signal::BeforeWork, [](CommandContext& c) {
    // A position belongs to a single head, so 9999 is refused here, although 1421 and 1424 accept
    // it.
    if (!IsOneHead(c.Header().head)) return;
    int32_t x = 0;
    int32_t y = 0;
    MessageProcessor::ParsePosition(c.MessageText(), x, y);
    (void)c.GetKommunikator().SetPosition(c.Header().head, x, y, true);
  });
  // The head only decides whether the command runs; it is not passed on, so 0, 1 and 9999 lead to
  // the same call. The code picks the position: 0 for 1421, 4 for 1424.
  table.AddCommand({1421, 1424}, Signal::BeforeWork, [](CommandContext& c) {
    if (!IsHeadOrBoth(c.Header().head)) return;
    (void)c.GetKommunikator().MoveHeadsToPosition(c.Header().code == 1421 ? 0 : 4, true);
  });
  table.AddCommand({1430, 1440}, Signal::BeforeWork, [](CommandContext& c) {
    c.GetKommunikator().StartTestMoves(MessageProcessor::ParseTestMoves(c.Header(), c.MessageText()));
  });
  table.AddCommand({1450, 1460}, Signal::BeforeWork, [](CommandContext& c) {
    c.GetKommunikator().SetHeadFlag(c.Header().head, c.Header().code == 1450);
  });
  table.AddCommand(1470, Signal::BeforeWork, [](CommandContext& c) { c.GetKommunikator().StopTestMoves(); });
  // A name of 300 characters is shown as its first 259; shorter ones, even an empty one, pass
  // unchanged. Code 1601 sets the flag, 1600 clears it.
  table.AddCommand({1600, 1601}, Signal::BeforeWork, [](CommandContext& c) {
    const std::string name = MessageProcessor::FirstElementText(c.MessageText()).substr(0, kMaxTestPictureName);
    c.GetKommunikator().ShowTestPicture(name, c.Header().code == 1601);
  });
  table.AddCommand(1610, Signal::BeforeWork, [](CommandContext& c) { c.GetKommunikator().CancelTestPicture(); });

  // Focus commands without a value: 1700 .. 1760 in this order give commands 3, 4, 5, 8, 7, 6.
  const std::array<std::pair<int32_t, int32_t>, 6> focus = {
      {{1700, 3}, {1710, 4}, {1720, 5}, {1730, 8}, {1750, 7}, {1760, 6}}};
  // Init-captures: clang 14 cannot capture a structured binding.
  for (const auto& [code, command] : focus)
    table.AddCommand(code, Signal::BeforeWork, [command = command](CommandContext& c) {
      (void)c.GetKommunikator().ExecuteFocusCmd(c.Header().head, command, 0);
    });
  // These two continue the numbering of the table above with commands 9 and 10, and pass the
  // popped value where the others pass 0.
  table.AddCommand({1780, 1790}, Signal::BeforeWork, [](CommandContext& c) {
    (void)c.GetKommunikator().ExecuteFocusCmd(c.Header().head, c.Header().code == 1780 ? 9 : 10, c.PopInt());
  });

  // A code added to MachineCommandCodes() gets its handler here without further work. One that
  // needs an extra step must be skipped like 1020 and 1030 and registered on its own, or it would
  // be registered twice.
  for (int32_t code : MessageProcessor::MachineCommandCodes()) {
    if (code == 1020 || code == 1030) continue;  // above, after their head data
    // The code is captured by value because the handler runs long after the loop variable is gone.
    table.AddCommand(code, Signal::BeforeWork, [code](CommandContext& c) { MachineCommand(c, code); });
  }
}

void AddAutomationCommands(DispatchTable& table) {
  table.AddCommand(2220, Signal::BeforeWork, [](CommandContext& c) {
    const std::string command = c.PopText();
    const std::string cassette = c.PopText();
    c.GetKommunikator().ExecuteCassetteCommand(command, cassette);
  });
  table.AddCommand(2221, Signal::BeforeWork, [](CommandContext& c) {
    // Any positive number becomes 1, anything else 0: 5 gives 1, -2 gives 0. Popping it in its own
    // statement keeps it ahead of the second element.
    const int32_t active = c.PopInt() > 0 ? 1 : 0;
    c.GetKommunikator().SetCassetteActive(active, c.PopInt());
  });
  table.AddCommand(2222, Signal::BeforeWork, [](CommandContext& c) { c.GetKommunikator().RefillCassette(c.PopInt()); });
  // Only two fields of the stack are filled here. The second element is not part of the structure
  // and travels as a separate argument.
  table.AddCommand(2223, Signal::BeforeWork, [](CommandContext& c) {
    PLATESTACK_STRUCT stack;
    stack.cassetteIndex = c.PopInt();
    const int32_t number = c.PopInt();
    stack.plateCount = c.PopInt();
    c.GetKommunikator().SetCassetteParameters(number, stack);
  });
  table.AddCommand(2224, Signal::BeforeWork, ReloadCassette);
  table.AddCommand(2252, Signal::BeforeWork, [](CommandContext& c) { c.GetKommunikator().StartAutoExposure(); });
  table.AddCommand(2253, Signal::BeforeWork, [](CommandContext& c) { c.GetKommunikator().StopAutoExposure(); });

  table.AddCommand(4001, Signal::BeforeWork, [](CommandContext& c) {
    const int32_t id = c.PopInt();
    Kommunikator& k = c.GetKommunikator();
    // The element count includes the id: 3 means two texts follow, 2 means one. Any other count,
    // such as 4, runs the command with one empty text and ignores the extra elements.
    if (c.Header().elementCount == 3) {
      const std::string text1 = c.PopText();
      const std::string text2 = c.PopText();
      (void)k.ExecuteAutomationCommand(id, text1, text2);
    } else {
      (void)k.ExecuteAutomationCommand(id, c.Header().elementCount == 2 ? c.PopText() : std::string());
    }
  });
  // The count includes the id here too, but there is no form with two texts: three elements give
  // an empty text.
  table.AddCommand(4002, Signal::BeforeWork, [](CommandContext& c) {
    const int32_t id = c.PopInt();
    (void)c.GetKommunikator().ExecuteAutomationRequest(id, c.Header().elementCount == 2 ? c.PopText() : std::string());
  });
  // 4010 .. 4013: automation modes 2, 1, 0, 3.
  const std::array<std::pair<int32_t, int32_t>, 4> modes = {{{4010, 2}, {4011, 1}, {4012, 0}, {4013, 3}}};
  for (const auto& [code, mode] : modes)
    table.AddCommand(code, Signal::BeforeWork, [mode = mode](CommandContext& c) { c.GetKommunikator().SetAutoMode(mode); });
  // The command code itself is the id, so the count covers the text alone. Code 4100 with the
  // single element "x" makes the same call as 4001 with the elements 4100 and "x".
  table.AddCommandRange(4100, 4999, Signal::BeforeWork, [](CommandContext& c) {
    (void)c.GetKommunikator().ExecuteAutomationCommand(c.Header().code,
                                                       c.Header().elementCount == 1 ? c.PopText() : std::string());
  });
}

void AddWorkflowAndLoginCommands(DispatchTable& table) {
  // The 25xx commands share one Kommunikator method; a parameter that a command does not carry is
  // filled with an empty text or 0.
  table.AddCommand(2501, Signal::BeforeWork,
                   [](CommandContext& c) { c.GetKommunikator().ExecuteWorkflowCommand(2501, std::string(), 0); });
  table.AddCommand({2502, 2503}, Signal::BeforeWork, [](CommandContext& c) {
    c.GetKommunikator().ExecuteWorkflowCommand(c.Header().code, c.PopText(), 0);
  });
  table.AddCommand(2504, Signal::BeforeWork, [](CommandContext& c) {
    const std::string file = c.PopText();
    c.GetKommunikator().ExecuteWorkflowCommand(2504, file, c.PopInt());
  });
  table.AddCommand(2600, Signal::BeforeWork, [](CommandContext& c) {
    const std::string user = c.PopText();
    const std::string level = c.PopText();
    (void)c.GetKommunikator().ExecuteLoginCommand(2600, user, level);
  });
  // 2606 is left out of this list because it carries a text and has its own handler below.
  table.AddCommand({2601, 2602, 2603, 2604, 2605, 2607}, Signal::BeforeWork, [](CommandContext& c) {
    (void)c.GetKommunikator().ExecuteLoginCommand(c.Header().code, std::string(), std::string());
  });
  table.AddCommand(2606, Signal::BeforeWork, [](CommandContext& c) {
    (void)c.GetKommunikator().ExecuteLoginCommand(2606, c.PopText(), std::string());
  });
}

}  // namespace

// This is the file's only function visible outside it. A new group of handlers must be called from
// here, or its codes stay unregistered.
void AddUserCommandHandlers(DispatchTable& table) {
  AddTableA(table);
  AddHeadAndMachineCommands(table);
  AddAutomationCommands(table);
  AddWorkflowAndLoginCommands(table);
}
