/*
 * Computes, trigger by trigger, which memory window a strip upload shows, and links the records by
 * address. BuildMain writes a steadily moving window and then rewrites it in passes, from option
 * blanking, multiplier and stagger to foreign windows and blanked ends, so a later pass overrides
 * an earlier one. ApplyGrey and MixBumpUnits edit a finished list in place and change image
 * addresses only, leaving its chaining intact. BuildScroll is a separate path that keeps the image
 * address mostly fixed and moves the second address instead. No state is kept between calls.
 */
#include "exposure_hw/ProjectorInstructionList.h"

#include <algorithm>

namespace {

// Addresses are computed signed; a window before the bank's start shows its first bytes.
uint32_t Address(int64_t a) { return a < 0 ? 0u : a > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(a); }

// Covers the half-open range [from, to) and clips it to the list, so a caller may pass a count
// that is negative or larger than the list. Line count and chaining stay as they were.
void Blank(std::vector<KZ_INSTRUCTION>& list, int from, int to, uint32_t blank) {
  from = std::max(from, 0);
  to = std::min(to, static_cast<int>(list.size()));
  for (int i = from; i < to; ++i) {
    list[i].imageAddress = blank;
    list[i].startLine = 0;
  }
}

// The triggers of a DataStrip step through (g + L) x P instructions while its windows walk
// g + L lines of memory; the upward list starts two lines in, so the last window of each
// run would begin on the next DataStrip's edge line and show it where the previous one
// ends. Any window of a run that reaches another DataStrip's lines shows the blank.
void BlankForeignWindows(std::vector<KZ_INSTRUCTION>& list, const ProjectorInstructionList::MainParams& p, int P) {
  constexpr int64_t kLine = ProjectorInstructionList::kLine;
  const int64_t L = std::max(p.lineCount, 0);
  const size_t n = p.dataLines.size();
  int64_t total = 0;
  for (int g : p.dataLines) total += g + L;
  // Lines of DataStrip i (strip order) relative to A1: [top - g, top).
  std::vector<int64_t> top(n);
  int64_t before = 0;
  // Later strips lie lower in memory. With g = {200, 104} and L = 32 the total is 368, so strip 0
  // holds lines [168, 368) and strip 1 holds [32, 136), with 32 zero lines between them.
  for (size_t i = 0; i < n; ++i) {
    top[i] = total - before;
    before += p.dataLines[i] + L;
  }
  // Runs in list order: first to last upward, last to first downward.
  const bool upward = p.direction == 1;
  size_t run = 0;
  // Instruction 0 belongs to no run, so the first run starts at 1 and runEnd is the first index
  // behind the current run.
  int64_t runEnd = 1;
  auto stripOfRun = [&](size_t r) { return upward ? r : n - 1 - r; };
  if (n > 0) runEnd += static_cast<int64_t>(p.dataLines[stripOfRun(0)] + L) * P;
  for (size_t j = 1; j < list.size() && n > 0; ++j) {
    // A loop rather than a single step, so that runs of zero length are passed over. The last run
    // also takes the closing instruction, which lies behind the final runEnd.
    while (static_cast<int64_t>(j) >= runEnd && run + 1 < n) {
      ++run;
      runEnd += static_cast<int64_t>(p.dataLines[stripOfRun(run)] + L) * P;
    }
    const size_t own = stripOfRun(run);
    // Windows already blank, such as those between multiplier steps, are skipped and so keep their
    // start line.
    if (list[j].imageAddress == p.blankAddress) continue;
    const int64_t from = static_cast<int64_t>(list[j].imageAddress) - static_cast<int64_t>(p.baseAddress);
    const int64_t to = from + L * kLine;
    for (size_t i = 0; i < n; ++i) {
      if (i == own || p.dataLines[i] <= 0) continue;
      if (from < top[i] * kLine && (top[i] - p.dataLines[i]) * kLine < to) {
        Blank(list, static_cast<int>(j), static_cast<int>(j) + 1, p.blankAddress);
        break;
      }
    }
  }
}

}  // namespace

int ProjectorInstructionList::LineMultiplier(uint32_t options) {
  if (options & 0x10) return 4;
  if (options & 0x08) return 3;
  if (options & 0x04) return 2;
  return 1;
}

int ProjectorInstructionList::LineStagger(uint32_t options) {
  if (options & 0x8000) return 4;
  if (options & 0x4000) return 3;
  if (options & 0x2000) return 2;
  return 1;
}

std::vector<KZ_INSTRUCTION> ProjectorInstructionList::BuildMain(const MainParams& p, bool& directionOk) {
  directionOk = true;
  // At least one record must exist, because instruction 0 is filled in unconditionally.
  const int q = std::max(p.count, 1);
  std::vector<KZ_INSTRUCTION> list(static_cast<size_t>(q));
  const int P = LineMultiplier(p.options);
  const int k = LineStagger(p.options);
  const int64_t blank = p.blankAddress;
  const int delta = p.unitFirstLine - p.firstLine;  // F' - F
  const uint16_t first = static_cast<uint16_t>(p.firstLine);
  const uint16_t count = static_cast<uint16_t>(p.lineCount);
  list[0].secondAddress = p.secondAddress;
  list[0].startLine = first;
  list[0].lineCount = count;
  list[0].nextInstruction = p.instructionBase + 16;
  const int lastInner = q - 2;  // inner instructions: 1 .. q - 2
  int leadBlanks = 0;
  int trailBlanks = 0;

  // Copies the previous record, so start line, line count and address carry on until changed. The
  // second address is cleared to keep that of instruction 0 out of the inner records. Needs list[j
  // - 1] to be complete.
  auto chain = [&](int j) {
    list[j] = list[j - 1];
    list[j].secondAddress = 0;
    list[j].nextInstruction = list[j - 1].nextInstruction + 16;
  };

  if (p.direction == 1) {
    const int64_t a0 = static_cast<int64_t>(p.baseAddress) + static_cast<int64_t>(p.lines - 2) * kLine;
    list[0].imageAddress = Address(a0);
    if (lastInner >= 1) {
      chain(1);
      list[1].imageAddress = Address(a0 - 2 * kLine);
    }
    for (int j = 2; j <= lastInner; ++j) {
      chain(j);
      // A bump unit whose window starts lower holds its first lines back.
      const bool keep = p.units >= 2 && j - 2 < delta;
      // With delta = 5, instructions 2 to 6 repeat the address of instruction 1 and instruction 7
      // is the first to move on.
      if (!keep) list[j].imageAddress = Address(static_cast<int64_t>(list[j].imageAddress) - kLine);
    }
    if (p.options & 0x80)
      for (int j = 1; j <= lastInner; ++j) list[j].imageAddress = Address(blank);
    // Addresses are computed afresh from a0, replacing what the steps above left. With P = 2,
    // instruction 2 shows a0 - 2 lines, 3 the blank and 4 a0 - 3 lines.
    if (P > 1)
      for (int j = 1; j <= lastInner; ++j)
        list[j].imageAddress = Address(j % P == 0 ? a0 - static_cast<int64_t>(j / P + 1) * kLine : blank);
    // Adding j % k lines cancels the scroll within a group of k. With k = 2 and P = 1,
    // instructions 2 and 3 both show a0 - 3 lines, and 4 and 5 both show a0 - 5.
    if (k > 1)
      for (int j = 2; j <= lastInner; ++j)
        list[j].imageAddress = Address(static_cast<int64_t>(list[j].imageAddress) + static_cast<int64_t>(j % k) * kLine);
    // Taking the larger value makes the blanks cover at least delta instructions when the unit's
    // window starts lower.
    leadBlanks = p.units >= 2 ? std::max(p.toTopBottomLinesOff, delta) : p.toTopBottomLinesOff;
    trailBlanks = p.toTopTopLinesOff;
  } else if (p.direction == 2) {
    // The mirror of the upward list: from the blank lines in front of the data forward
    // through it to the blank lines behind it.
    const int64_t a0 = static_cast<int64_t>(p.baseAddress) + (p.units >= 2 ? static_cast<int64_t>(delta) * kLine : 0);
    list[0].imageAddress = Address(a0);
    for (int j = 1; j <= lastInner; ++j) {
      chain(j);
      list[j].imageAddress = Address(static_cast<int64_t>(list[j].imageAddress) + kLine);
    }
    if (p.options & 0x100)
      for (int j = 1; j <= lastInner; ++j) list[j].imageAddress = Address(blank);
    if (P > 1)
      for (int j = 1; j <= lastInner; ++j)
        list[j].imageAddress = Address(j % P == 0 ? a0 + static_cast<int64_t>(j / P) * kLine : blank);
    // Subtracts because addresses rise here: with k = 2 and P = 1, instruction 3 falls back to the
    // window of instruction 2.
    if (k > 1)
      for (int j = 2; j <= lastInner; ++j)
        list[j].imageAddress = Address(static_cast<int64_t>(list[j].imageAddress) - static_cast<int64_t>(j % k) * kLine);
    leadBlanks = p.toBottomTopLinesOff;
    trailBlanks = p.toBottomBottomLinesOff;
  } else {
    directionOk = false;
  }
  // The closing record repeats its predecessor's window but not its link, which is set to 0 below
  // to end the chain.
  if (q >= 2) {
    KZ_INSTRUCTION& last = list[q - 1];
    const KZ_INSTRUCTION& before = list[q - 2];
    last.imageAddress = before.imageAddress;
    last.secondAddress = before.secondAddress;
    last.startLine = before.startLine;
    last.lineCount = before.lineCount;
  }
  list[q - 1].nextInstruction = 0;
  if (directionOk && p.units < 2) BlankForeignWindows(list, p, P);
  // The blanked ends come last, so the last instruction's copy cannot undo them.
  Blank(list, 0, leadBlanks, p.blankAddress);
  Blank(list, q - trailBlanks, q, p.blankAddress);
  return list;
}

// Both accumulators together gain 1 and lose 1 per instruction, which spreads the blanks evenly.
// At grey 75 they reach 0.25/0.75, 0.5/0.5 and 0.75/0.25, so the third instruction is blanked; a
// tie shows the image.
void ProjectorInstructionList::ApplyGrey(std::vector<KZ_INSTRUCTION>& list, double grey, uint32_t blankAddress) {
  if (grey >= 99.9) return;
  double s = 0.0;
  double t = 0.0;
  for (KZ_INSTRUCTION& instruction : list) {
    s += (100.0 - grey) / 100.0;
    t += grey / 100.0;
    if (s > t) {
      instruction.imageAddress = blankAddress;
      s -= 1.0;
    } else {
      t -= 1.0;
    }
  }
}

// The largest accumulator wins the instruction and pays 100, the sum added each round. With shares
// 25, 10 and 0, main wins first with 65 and drops to -35, then unit 2 wins with 50 against 30.
// Main wins its ties; between bump units the later one does.
void ProjectorInstructionList::MixBumpUnits(std::vector<KZ_INSTRUCTION>& main,
                                            const std::array<const std::vector<KZ_INSTRUCTION>*, 3>& bump,
                                            const std::array<double, 3>& shares) {
  const double mainShare = 100.0 - shares[0] - shares[1] - shares[2];
  double accMain = 0.0, acc2 = 0.0, acc3 = 0.0, acc4 = 0.0;
  auto take = [&](int unit, size_t i) {
    const std::vector<KZ_INSTRUCTION>* list = bump[unit];
    // Without a list, or past its end, the main address stays although the unit's turn is spent.
    if (list != nullptr && i < list->size()) main[i].imageAddress = (*list)[i].imageAddress;
  };
  for (size_t i = 0; i < main.size(); ++i) {
    accMain += mainShare;
    acc2 += shares[0];
    acc3 += shares[1];
    acc4 += shares[2];
    if (acc2 > std::max({accMain, acc3, acc4})) {
      take(0, i);
      acc2 -= 100.0;
    } else if (acc3 > acc4 && acc3 > accMain) {
      take(1, i);
      acc3 -= 100.0;
    } else if (acc4 > accMain) {
      take(2, i);
      acc4 -= 100.0;
    } else {
      accMain -= 100.0;
    }
  }
}

std::vector<KZ_INSTRUCTION> ProjectorInstructionList::BuildScroll(const ScrollParams& p, bool& directionOk) {
  directionOk = true;
  const int q = std::max(p.count, 1);
  std::vector<KZ_INSTRUCTION> list(static_cast<size_t>(q));
  const int P = std::max(p.multiplier, 1);
  // An out-of-range period becomes 256, which also keeps the modulo below from dividing by zero.
  const int f = p.period < 1 || p.period > 256 ? 256 : p.period;
  const uint32_t E = p.instructionBase;
  list[0].imageAddress = kFrame;
  list[0].startLine = static_cast<uint16_t>(p.firstLine);
  list[0].lineCount = static_cast<uint16_t>(p.lineCount);
  list[0].nextInstruction = E + 16;
  auto chain = [&](int i) {
    list[i] = list[i - 1];
    list[i].nextInstruction = list[i - 1].nextInstruction + 16;
  };
  if (p.direction == 1) {
    list[0].imageAddress = Address(static_cast<int64_t>(kFrame) + static_cast<int64_t>(p.lines - 3) * kLine);
    for (int i = 1; i <= q - 3; ++i) {
      chain(i);
      // Runs from f down to 1 lines and never reaches 0: with f = 16 and P = 1, instruction 3
      // gives 13 lines and instruction 16 gives 16.
      list[i].secondAddress = kLine * static_cast<uint32_t>(f - (static_cast<int64_t>(i) * P) % f);
    }
  } else if (p.direction == 2) {
    list[0].imageAddress = kFrame + kLine;
    for (int i = 1; i <= q - 3; ++i) {
      chain(i);
      list[i].secondAddress = kLine * static_cast<uint32_t>((static_cast<int64_t>(i) * P) % f);
    }
  } else {
    directionOk = false;
  }
  for (int i = std::max(1, q - 2); i < q; ++i) chain(i);
  list[q - 1].nextInstruction = 0;

  // Ramps: an upward strip walks the list forwards from its start, a downward one
  // backwards from Q - 4. Every access stays inside the list.
  const int step = p.direction == 2 ? -1 : 1;
  const int64_t frame = kFrame;
  const int L = p.lineCount;
  const int R = p.rampLength;
  const int h = p.stepCount;
  // Writes a ramp address relative to the frame; indices that are not multiples of P get address
  // 0.
  auto show = [&](int index, int64_t t) {
    if (index < 0 || index >= q) return;
    list[index].imageAddress = index % P == 0 ? Address(frame + t) : 0u;
  };
  if (directionOk && (p.stepMode == 2 || p.stepMode == 3)) {
    int cursor = p.direction == 2 ? q - 4 : 0;
    int64_t t = 3 * frame - kLine;
    int counter = 0;
    // The first L - R instructions move one line per multiple of P; after that each line is held
    // for h * P + 1 instructions.
    for (; counter < L - R && cursor >= 0 && cursor < q; ++counter, cursor += step) {
      if (cursor % P == 0) {
        t -= kLine;
        list[cursor].imageAddress = Address(frame + t);
      } else {
        list[cursor].imageAddress = 0;
      }
    }
    for (; counter <= L - 2 && cursor >= 0 && cursor < q; ++counter) {
      t -= kLine;
      for (int n = 0; n < h * P + 1 && cursor >= 0 && cursor < q; ++n, cursor += step) show(cursor, t);
    }
  }
  // Runs after the ramp-in, so it overwrites any instructions both reach. With L = 768, t starts
  // one line below 0 and climbs one line per step, R - 1 times; the rest of the list then holds
  // the last value, capped at one frame.
  if (directionOk && (p.stepMode == 1 || p.stepMode == 3)) {
    int cursor = p.direction == 2 ? q - R * h * P - L - 3 : R * h + L - 1;
    int64_t t = frame - static_cast<int64_t>(L + 1) * kLine;
    for (int s = 0; s < R - 1 && cursor >= 0 && cursor < q; ++s) {
      t += kLine;
      for (int n = 0; n < h * P - 1 && cursor >= 0 && cursor < q; ++n, cursor += step) show(cursor, t);
    }
    for (; cursor >= 0 && cursor < q; cursor += step) show(cursor, std::min(t, frame));
  }
  // Must follow the ramps, which can write to these end records too. Lists of three or fewer are
  // left as built.
  if (q > 3)
    for (int i : {0, 1, 2, q - 3, q - 2, q - 1}) list[i].imageAddress = 0;
  return list;
}
