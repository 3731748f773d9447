#include "app/CommandRunner.h"

#include <algorithm>

#include "app/Error.h"
#include "platform/Deadline.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Waitable.h"

namespace {

constexpr int64_t kPollMs = 100;

// Ends the program of a command whose thread is asked to end.
int StopProgram(platform::Process& process) {
  int exitCode = -1;
  process.Terminate();
  if (!process.Wait(CommandRunner::kTerminateGraceMs, &exitCode)) {
    process.Kill();
    process.Wait(platform::kInfinite, &exitCode);
  }
  return exitCode;
}

int RunCommand(const CommandRequest& request, const std::shared_ptr<CommandOutput>& output) {
  platform::ProcessOptions options;
  options.priority = request.priority;
  options.captureOutput = output != nullptr;
  std::unique_ptr<platform::Process> process = platform::Process::Start(request.argv, options);
  if (!process) {
    const uint32_t error = platform::GetLastError();
    if (output) {
      output->Append("Could not start \"" + (request.argv.empty() ? std::string() : request.argv[0]) +
                     "\": " + platform::SystemErrorText(error) + "\n");
      output->Finished(-1);
    }
    return 0;
  }
  int exitCode = -1;
  bool outputOpen = options.captureOutput;
  for (;;) {
    if (platform::ExitRequested()) {
      exitCode = StopProgram(*process);
      break;
    }
    if (outputOpen) {
      std::string chunk;
      outputOpen = process->ReadOutput(chunk, kPollMs);
      if (!chunk.empty()) output->Append(chunk);
      continue;
    }
    // Output closed (or not read): wait for the end, still asking for the exit request.
    if (process->Wait(kPollMs, &exitCode)) break;
  }
  if (output) output->Finished(exitCode);
  return 0;
}

}  // namespace

CommandRunner::CommandRunner(CommandOutputFactory outputFactory, int64_t endBoundMs)
    : outputFactory_(std::move(outputFactory)), endBoundMs_(endBoundMs) {}

CommandRunner::~CommandRunner() { EndAll(); }

bool CommandRunner::Start(const CommandRequest& request) {
  std::lock_guard guard(mutex_);
  if (ending_ || request.argv.empty()) return false;
  DropEnded();
  std::shared_ptr<CommandOutput> output;
  if (request.showOutput && outputFactory_) output = outputFactory_(request.title);
  auto thread = std::make_unique<platform::Thread>(
      request.title.empty() ? std::string("Command") : request.title,
      [request, output] {
        try {
          return RunCommand(request, output);
        } catch (...) {
          // The exit request ends the thread (code 0); anything else is reported.
          const std::string what = platform::DescribeCurrentException();
          Error(Error::WARNING, 10001, -1, "Exception in the command thread \"%s\": %s", request.title.c_str(),
                what.c_str());
          return -1;
        }
      },
      request.priority);
  if (!thread->Started()) return false;
  threads_.push_back(std::move(thread));
  return true;
}

void CommandRunner::EndAll() {
  std::vector<std::unique_ptr<platform::Thread>> threads;
  {
    std::lock_guard guard(mutex_);
    ending_ = true;
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread->RequestExit();
  // One bound for all of them: they end in parallel.
  // On the joins' own clock, not the injectable one: a stopped test clock never ends a
  // bound. Never an endless join.
  const platform::Deadline deadline(std::max<int64_t>(endBoundMs_, 0));
  for (auto& thread : threads) {
    if (!thread->Join(deadline.RemainingMs()))
      Error(Error::WARNING, 736, -1, "CommandRunner: the command thread \"%s\" did not end", thread->Name().c_str());
  }
}

size_t CommandRunner::Running() {
  std::lock_guard guard(mutex_);
  DropEnded();
  return threads_.size();
}

void CommandRunner::DropEnded() {
  std::erase_if(threads_, [](const std::unique_ptr<platform::Thread>& thread) {
    return thread->Ended() && thread->Join(0);
  });
}
