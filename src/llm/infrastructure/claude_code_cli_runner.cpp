/*
 * Runs the `claude` executable and turns its output, exit status and failures into typed results.
 * ClaudeCodeCliRunner builds the arguments and goes through an executor, which either waits for
 * the whole run or starts it and returns a handle that gives standard output line by line. In the
 * streaming case a separate thread feeds the prompt and drains standard error, so neither pipe can
 * block the child while the handle reads. Handle and thread share the child's pid: the child may
 * be reaped only after that thread has ended, because both may still signal its process group.
 */
#include "llm/infrastructure/claude_code_cli_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "llm/infrastructure/cli_command.hpp"
#include "settings/domain/settings_model.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::llm {

using nlohmann::json;
using shared::ProcessError;
using shared::UniqueFd;

namespace {

// A missing exit code stays missing. It never equals 0 in the later checks, so such a run counts
// as failed.
std::optional<std::int32_t> status_code_of(shared::ChildExitCode code) {
  if (!code) return std::nullopt;
  return static_cast<std::int32_t>(*code);
}

// Standard output is read in blocks of 8192 bytes and handed out by line.
class SystemStreamingCommandHandle final : public StreamingCommandHandle {
 public:
  // Takes over the pipe, the exit watch and the duty to reap the child, which finish() or the
  // destructor fulfils. `timeout` serves the error text; the waiting goes by `deadline`.
  SystemStreamingCommandHandle(pid_t pid, UniqueFd standard_output, UniqueFd exit_watch,
                               std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout,
                               std::future<shared::ProcessResult<std::string>> collector)
      : pid_(pid),
        stdout_fd_(std::move(standard_output)),
        exit_watch_(std::move(exit_watch)),
        deadline_(deadline),
        timeout_(timeout),
        collector_(std::move(collector)) {}

  ~SystemStreamingCommandHandle() override {
    if (reaped_) return;
    // Nobody reads on: the child and everything it started stop here. The
    // collector may still kill the group, so the child is reaped only after it ended.
    shared::kill_child_process_group(pid_);
    stdout_fd_.reset();
    // std::function wants a copyable body: the collector's future travels behind a shared pointer.
    auto reap = [pid = pid_,
                 collector = std::make_shared<std::future<shared::ProcessResult<std::string>>>(std::move(collector_))] {
      // The future is no longer valid when finish() took it but could not wait for the child.
      // Waiting on it then would be undefined.
      if (collector->valid()) collector->wait();
      // Only the reaping matters: the answer was already given up.
      (void)shared::wait_for_child(pid);
    };
    // The closure is passed by copy, so it is still whole for the direct call when no thread can
    // be started. The detached thread spares the caller the wait for the child.
    try {
      shared::spawn_detached("qv-cli-reap", reap);
    } catch (const std::system_error&) {
      // The child is killed, so this wait is short.
      reap();
    }
  }

  // Returns the next line without its line ending, an empty optional at the end of the output, or
  // an error. A timeout or an output over the cap is remembered and given again on later calls.
  CommandIoResult<std::optional<std::string>> next_stdout_line() override {
    if (failure_) return std::unexpected(*failure_);
    std::string line;
    bool read_any = false;
    for (;;) {
      if (position_ < buffer_.size()) {
        // Tells an empty line from the end of the output: "\n" gives an empty text, while no bytes
        // at all gives an empty optional.
        read_any = true;
        const auto newline = buffer_.find('\n', position_);
        const auto end = newline == std::string::npos ? buffer_.size() : newline + 1;
        // A line may span several blocks. One of 10000 bytes takes 8192 from the first block, then
        // the rest with its newline from the next, and what follows the newline stays in the
        // buffer for the next call.
        line.append(buffer_, position_, end - position_);
        position_ = end;
        if (newline != std::string::npos) break;
        // Checked after each block without a newline, so an endless line passes the cap by at most
        // one block before the child is stopped.
        if (line.size() > kCliOutputLimit) return fail(cli_output_limit_error());
        continue;
      }
      // Text left without a newline at the end is still handed out as a last line; the call after
      // it finds nothing and reports the end.
      if (ended_) break;
      auto readable = wait_readable();
      if (!readable) return fail(readable.error());
      // The old block is used up at this point, so the buffer can be overwritten from its start.
      buffer_.resize(8192);
      position_ = 0;
      ssize_t count = -1;
      do {
        count = ::read(stdout_fd_.get(), buffer_.data(), buffer_.size());
      } while (count < 0 && errno == EINTR);
      if (count < 0 && errno == EAGAIN) {
        // The child exited and its pipe holds nothing more; a descendant may keep it open.
        buffer_.clear();
        ended_ = true;
        continue;
      }
      if (count < 0) {
        // The buffer was stretched to 8192 bytes for the read. Without clearing it, the next call
        // would hand out filler bytes as output.
        buffer_.clear();
        return std::unexpected(shared::process_error_from_errno(errno));
      }
      // Cuts the buffer to the bytes that arrived. At the end of the pipe that is none, so the
      // loop goes on to the `ended_` check.
      buffer_.resize(static_cast<std::size_t>(count));
      if (count == 0) ended_ = true;
    }
    if (line.size() > kCliOutputLimit) return fail(cli_output_limit_error());
    if (!read_any) return std::optional<std::string>();
    // The whole line is checked, not each block, because a block border may fall inside a
    // character.
    if (!shared::is_valid_utf8(line)) {
      return std::unexpected(
          ProcessError{ProcessError::Kind::InvalidData, std::string(shared::kInvalidUtf8StreamMessage)});
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return std::optional<std::string>(std::move(line));
  }

  // Ends the run and gives standard error with the exit status. A second call returns the stored
  // outcome, which matters because next_json may be called again after the end and a reaped child
  // cannot be waited for twice.
  CommandIoResult<CommandExecutionOutput> finish() override {
    if (cached_) return *cached_;
    if (failure_ && reaped_) return std::unexpected(*failure_);
    // The collector first: it ends when the child exits, and it may still
    // have to kill the group, which needs the child unreaped.
    std::optional<ProcessError> collector_error;
    std::string standard_error;
    if (collector_.valid()) {
      // Moved out first, since a future gives its value once; a later finish() or the destructor
      // then sees that there is nothing left to wait for. get() also rethrows what the collector
      // threw, which the catch turns into an error.
      auto collector = std::move(collector_);
      try {
        auto collected = collector.get();
        if (collected) {
          standard_error = std::move(*collected);
        } else {
          collector_error = collected.error();
        }
      } catch (...) {
        collector_error = ProcessError{ProcessError::Kind::Other, "stderr collector thread panicked"};
      }
    }
    auto code = shared::wait_for_child(pid_);
    if (!code) return std::unexpected(code.error());
    // Set only after the wait succeeded. From here on the pid may belong to another process, so
    // the destructor must not signal it.
    reaped_ = true;
    // A failure met while reading goes before the exit status, because the child was killed on
    // account of it and its status would only show that.
    if (failure_) return std::unexpected(*failure_);
    if (collector_error) {
      failure_ = collector_error;
      return std::unexpected(*collector_error);
    }
    // Standard output is left empty here, as its lines were already handed out one by one.
    cached_ = CommandExecutionOutput{"", std::move(standard_error), status_code_of(*code)};
    return *cached_;
  }

 private:
  // Waits until standard output has data or its end, or the child exited
  // (then the pipe is read without waiting), or the deadline passed.
  CommandIoResult<void> wait_readable() {
    for (;;) {
      pollfd polled[2] = {{stdout_fd_.get(), POLLIN, 0}, {exit_watch_.get(), POLLIN, 0}};
      // Without an exit watch only the pipe is polled, and the child's exit is asked for after
      // each short wait.
      const nfds_t count = exit_watch_ ? 2 : 1;
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms. Rounding down would give 0 and
      // report the timeout too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(cli_timeout_error(timeout_));
      // Long waits are cut into slices, which also keeps the value within an int. Without a watch,
      // 250 ms left means waits of about 100, 100 and 50 ms; the loop works out the rest anew each
      // time.
      const int wait_ms = static_cast<int>(std::min<long long>(left.count(), exit_watch_ ? 60'000 : 100));
      const int ready = ::poll(polled, count, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(shared::process_error_from_errno(errno));
      }
      // The pipe is tested before the exit, so output that is ready is read first. A closed pipe
      // also shows up here, and the read then returns 0.
      if (polled[0].revents != 0) return {};
      if ((count == 2 && polled[1].revents != 0) || (!exit_watch_ && child_exited())) {
        const int flags = ::fcntl(stdout_fd_.get(), F_GETFL);
        // A descendant may hold the write end open after the child is gone, and a blocking read
        // would then wait past the deadline. Without blocking, an empty pipe gives EAGAIN, which
        // the reader takes as the end.
        if (flags >= 0) ::fcntl(stdout_fd_.get(), F_SETFL, flags | O_NONBLOCK);
        return {};
      }
    }
  }

  // WNOWAIT only looks and leaves the child to be reaped, so the pid stays reserved for a later
  // kill or wait. With WNOHANG the call also returns 0 while the child runs; si_pid is then 0,
  // which is why it is compared.
  bool child_exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // Stops the process group and keeps the error for later calls. Reaping is left to finish() or
  // the destructor, since the collector may still be running.
  CommandIoResult<std::optional<std::string>> fail(ProcessError error) {
    shared::kill_child_process_group(pid_);
    failure_ = error;
    return std::unexpected(std::move(error));
  }

  std::optional<CommandExecutionOutput> cached_;
  std::optional<ProcessError> failure_;
  pid_t pid_;
  // True once finish() has waited for the child; `pid_` may be signalled only while this is false.
  bool reaped_ = false;
  UniqueFd stdout_fd_;
  UniqueFd exit_watch_;
  // One fixed point in time for all lines of the run, so a child that keeps printing does not
  // extend its time.
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  // The part of `buffer_` before this index has been handed out. When it reaches the size, a new
  // block is needed.
  std::size_t position_ = 0;
  bool ended_ = false;
  std::future<shared::ProcessResult<std::string>> collector_;
};

// Feeds the prompt (if any) and gathers standard error, strictly as UTF-8,
// until the child exits; more than the output cap stops the child.
shared::ProcessResult<std::string> collect_standard_error(UniqueFd input_fd, const std::string& input,
                                                          UniqueFd error_fd, UniqueFd exit_watch, pid_t pid) {
  std::string text;
  shared::PumpLimits limits;
  limits.exit_watch = exit_watch.get();
  // The pid is given for the exit check only when there is no exit watch; -1 switches that way
  // off.
  limits.pid = exit_watch ? -1 : pid;
  limits.output_limit = kCliOutputLimit;
  // The input pipe is given away here, while the error pipe stays owned by this function and is
  // only lent to the pump.
  auto pumped = shared::pump_child_streams(std::move(input_fd), input, {{error_fd.get(), &text}}, limits);
  if (!pumped) return std::unexpected(pumped.error());
  if (*pumped == shared::PumpEnd::OutputLimitExceeded) {
    // The child is still unreaped here, because finish() and the destructor both wait for this
    // function before they reap.
    shared::kill_child_process_group(pid);
    return std::unexpected(cli_output_limit_error());
  }
  if (!shared::is_valid_utf8(text)) {
    return std::unexpected(
        ProcessError{ProcessError::Kind::InvalidData, std::string(shared::kInvalidUtf8StreamMessage)});
  }
  return text;
}

// A program that was not found means the tool is not installed. Other system errors, timeouts and
// the output cap among them, keep only their message.
ClaudeCodeCliError from_io_error(const CommandIoError& error, const std::string& executable) {
  if (error.kind == ProcessError::Kind::NotFound) return ClaudeCodeCliError::not_installed(executable);
  return ClaudeCodeCliError::execution_failed(error.message);
}

// The trimmed standard error is the detail, or the exit status when the tool printed nothing
// there. "Please log in" with a line end becomes an authentication error whose detail is "Please
// log in".
ClaudeCodeCliError failed_run_error(const CommandExecutionOutput& output) {
  std::string detail(shared::trim_white_space(output.stderr_text));
  if (detail.empty()) detail = fmt::format("process exited with status {}", debug_exit_status(output.status_code));
  if (is_authentication_error(output.stderr_text)) return ClaudeCodeCliError::authentication_required(detail);
  return ClaudeCodeCliError::execution_failed(detail);
}

}  // namespace

// Waits for the whole run and returns its output whatever the exit status; callers judge the
// status. Invalid UTF-8 is replaced here, whereas the streaming handle refuses it.
CommandIoResult<CommandExecutionOutput> SystemCommandExecutor::execute(std::string_view program,
                                                                       const std::vector<std::string>& args,
                                                                       const CommandStandardInput& standard_input,
                                                                       std::chrono::milliseconds timeout) const {
  auto command = prepare_cli_command(program, args, standard_input);
  if (!command) return std::unexpected(command.error());
  command->timeout = timeout;
  auto output = shared::run_child_process(*command);
  if (!output) return std::unexpected(output.error());
  // A timeout and an exceeded cap come back as flags on a successful result, so they must be
  // tested before the text, which may be cut short, is used.
  if (output->timed_out) return std::unexpected(cli_timeout_error(timeout));
  if (output->output_limit_exceeded) return std::unexpected(cli_output_limit_error());
  return CommandExecutionOutput{shared::to_valid_utf8_lossy(output->standard_output),
                                shared::to_valid_utf8_lossy(output->standard_error), status_code_of(output->exit_code)};
}

CommandIoResult<std::unique_ptr<StreamingCommandHandle>> SystemCommandExecutor::spawn(
    std::string_view program, const std::vector<std::string>& args, const CommandStandardInput& standard_input,
    std::chrono::milliseconds timeout) const {
  // Taken before the command is prepared, so the time needed to start the child counts against the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto command = prepare_cli_command(program, args, standard_input);
  if (!command) return std::unexpected(command.error());
  auto child = shared::start_child_process(*command);
  if (!child) return std::unexpected(child.error());
  // For failures after the child has started but before a handle owns it: without this the child
  // would run on and nobody would reap it.
  const auto abandon = [&child] {
    shared::kill_child_process_group(child->pid);
    child->standard_output.reset();
    child->standard_error.reset();
    shared::reap_child_in_background(child->pid);
  };
  if (!child->standard_output || !child->standard_error) {
    abandon();
    return std::unexpected(ProcessError{ProcessError::Kind::Other, "output pipes were not captured"});
  }
  // The collector owns the error pipe (and the input pipe) and ends when the
  // child exits, also when the handle was dropped and the child killed.
  std::packaged_task<shared::ProcessResult<std::string>()> task(
      [input_fd = std::make_shared<UniqueFd>(std::move(child->standard_input)),
       input = std::make_shared<std::string>(standard_input.value_or("")),
       error_fd = std::make_shared<UniqueFd>(std::move(child->standard_error)),
       watch = std::make_shared<UniqueFd>(shared::duplicate_exit_watch(*child)), pid = child->pid] {
        return collect_standard_error(std::move(*input_fd), *input, std::move(*error_fd), std::move(*watch), pid);
      });
  // The future has to be taken before the task moves into the thread's closure below.
  auto collected = task.get_future();
  try {
    // Not counted: it ends with the child, which the end of the process ends.
    shared::spawn_detached_uncounted("qv-cli-stderr",
                                     [task = std::make_shared<decltype(task)>(std::move(task))] { (*task)(); });
  } catch (const std::system_error& error) {
    abandon();
    return std::unexpected(
        ProcessError{ProcessError::Kind::Other, fmt::format("failed to start the stderr collector: {}", error.what())});
  }
  // The handle gets the original exit watch and the collector its duplicate, so each can close its
  // own whenever it ends. From here the handle is responsible for the child.
  return std::unique_ptr<StreamingCommandHandle>(std::make_unique<SystemStreamingCommandHandle>(
      child->pid, std::move(child->standard_output), std::move(child->exit_watch), deadline, timeout,
      std::move(collected)));
}

// The kind is passed as a number, so the order of the Kind values matters to cli_error_debug.
std::string ClaudeCodeCliError::debug() const {
  return cli_error_debug(static_cast<int>(kind_), text_);
}

// An unset option leaves its flag out, while a set but empty one is written as a flag followed by
// an empty argument. command_line_for_prompt relies on "--" and the prompt being the last two
// entries.
std::vector<std::string> build_command_args(const std::string& prompt, const ClaudeCodeCliRunOptions& options) {
  std::vector<std::string> args{"-p"};
  if (options.verbose) args.emplace_back("--verbose");
  const auto add = [&args](const char* flag, const std::optional<std::string>& value) {
    if (!value) return;
    args.emplace_back(flag);
    args.push_back(*value);
  };
  add("--append-system-prompt", options.append_system_prompt);
  add("--model", options.model);
  add("--effort", options.effort);
  add("--json-schema", options.json_schema);
  add("--settings", options.settings);
  add("--permission-mode", options.permission_mode);
  add("--resume", options.resume_session_id);
  add("--tools", options.tools);
  add("--allowedTools", options.allowed_tools);
  args.emplace_back("--output-format");
  args.emplace_back(options.stream_json_output ? "stream-json" : "json");
  // Ends the options, so a prompt that starts with "-" is not read as a flag.
  args.emplace_back("--");
  args.push_back(prompt);
  return args;
}

// Systems limit the size of command arguments, so a prompt above the limit goes through standard
// input instead. The size is counted in bytes, and a prompt of exactly the limit still goes as an
// argument.
std::pair<std::vector<std::string>, CommandStandardInput> command_line_for_prompt(
    const std::string& prompt, const ClaudeCodeCliRunOptions& options) {
  auto args = build_command_args(prompt, options);
  if (prompt.size() <= kMaxPromptArgumentBytes) return {std::move(args), std::nullopt};
  // Print mode reads the prompt from standard input when none is given.
  args.pop_back();
  // The first removal took the prompt; this one takes the "--", which has nothing left to
  // separate.
  args.pop_back();
  return {std::move(args), prompt};
}

ClaudeCodeCliResult<json> parse_json_payload(std::string_view text) {
  auto parsed = shared::parse_json_strict(shared::trim_white_space(text));
  if (!parsed)
    return std::unexpected(ClaudeCodeCliError::invalid_response("failed to parse json payload: " + parsed.error()));
  return std::move(*parsed);
}

// Plain substring search in lowered text, used only on the output of a run that already failed.
// "Please run /login" matches through "login".
bool is_authentication_error(std::string_view text) {
  const auto lowered = ascii_lower(text);
  for (const std::string_view marker : {"login", "log in", "not authenticated", "authentication"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

namespace {

// A model or effort that a tool would read as an option, or that would end a quoted value.
ClaudeCodeCliResult<void> check_option_values(const ClaudeCodeCliRunOptions& options) {
  // Unset values pass. Both ways to run the tool call this before building arguments, so a refused
  // value starts no process.
  for (const auto& [name, value] : {std::pair{"model", &options.model}, std::pair{"effort", &options.effort}}) {
    if (*value && !settings::is_safe_tool_option_value(**value)) {
      return std::unexpected(ClaudeCodeCliError::execution_failed(
          fmt::format("the {} must not start with \"-\" or contain a quote", name)));
    }
  }
  return {};
}

}  // namespace

// Only a run that could not be carried out is an error here; the exit status is left to the
// caller. auth_status relies on this, since it judges the printed payload.
ClaudeCodeCliResult<CommandExecutionOutput> ClaudeCodeCliRunner::execute_raw(const std::vector<std::string>& args,
                                                                             const CommandStandardInput& standard_input,
                                                                             std::chrono::milliseconds timeout) const {
  auto output = executor_->execute(executable_, args, standard_input, timeout);
  if (!output) return std::unexpected(from_io_error(output.error(), executable_));
  return std::move(*output);
}

ClaudeCodeCliResult<CommandExecutionOutput> ClaudeCodeCliRunner::execute(const std::vector<std::string>& args,
                                                                         const CommandStandardInput& standard_input,
                                                                         std::chrono::milliseconds timeout) const {
  auto output = QV_TRY(execute_raw(args, standard_input, timeout));
  if (output.status_code == 0) return output;
  return std::unexpected(failed_run_error(output));
}

ClaudeCodeCliResult<ClaudeCodeCliRunResult> ClaudeCodeCliRunner::run_once_with_options(
    const std::string& prompt, const ClaudeCodeCliRunOptions& options) const {
  QV_TRY(check_option_values(options));
  const auto [args, standard_input] = command_line_for_prompt(prompt, options);
  auto output = QV_TRY(execute(args, standard_input));
  // Parsed while the text is still in `output`; the next line moves it into the result.
  auto payload = QV_TRY(parse_json_payload(output.stdout_text));
  return ClaudeCodeCliRunResult{std::move(output.stdout_text), std::move(output.stderr_text), std::move(payload)};
}

// Returns as soon as the child has started. A wrong exit status shows only later, through
// next_json, and the time limit covers the whole stream.
ClaudeCodeCliResult<ClaudeCodeCliStream> ClaudeCodeCliRunner::stream_json_with_options(
    const std::string& prompt, const ClaudeCodeCliRunOptions& options) const {
  QV_TRY(check_option_values(options));
  const auto [args, standard_input] = command_line_for_prompt(prompt, options);
  auto handle = executor_->spawn(executable_, args, standard_input, kCliRunTimeout);
  if (!handle) return std::unexpected(from_io_error(handle.error(), executable_));
  return ClaudeCodeCliStream(std::move(*handle));
}

ClaudeCodeCliResult<std::unique_ptr<ClaudeCodeCliJsonStream>> ClaudeCodeCliRunner::stream_json(
    const std::string& prompt, const ClaudeCodeCliRunOptions& options) const {
  auto stream = QV_TRY(stream_json_with_options(prompt, options));
  return std::unique_ptr<ClaudeCodeCliJsonStream>(std::make_unique<ClaudeCodeCliStream>(std::move(stream)));
}

// Takes the first line that is not blank as the version: "\n1.2.3\r\n" gives "1.2.3". Output with
// blank lines only is an invalid response, although the process succeeded.
ClaudeCodeCliResult<ClaudeCodeCliAvailability> ClaudeCodeCliRunner::detect() const {
  auto output = QV_TRY(execute({"--version"}, std::nullopt, kCliProbeTimeout));
  std::string_view rest = output.stdout_text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    auto line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto trimmed = shared::trim_white_space(line);
    if (!trimmed.empty()) return ClaudeCodeCliAvailability{executable_, std::string(trimmed)};
  }
  return std::unexpected(ClaudeCodeCliError::invalid_response("missing version output"));
}

ClaudeCodeCliResult<ClaudeCodeCliAuthStatus> ClaudeCodeCliRunner::auth_status() const {
  auto output = QV_TRY(execute_raw({"auth", "status", "--json"}, std::nullopt, kCliProbeTimeout));
  const auto payload = QV_TRY(parse_json_payload(output.stdout_text));
  // The key is looked for first because operator[] on a constant object must not be used with a
  // missing key. Once this value has passed the check below, the payload is known to be an object.
  const json* logged_in = payload.is_object() && payload.contains("loggedIn") ? &payload["loggedIn"] : nullptr;
  if (!logged_in || !logged_in->is_boolean()) {
    return std::unexpected(ClaudeCodeCliError::invalid_response("missing loggedIn in auth status payload"));
  }
  const json* method = payload.contains("authMethod") ? &payload["authMethod"] : nullptr;
  if (!method || !method->is_string()) {
    return std::unexpected(ClaudeCodeCliError::invalid_response("missing authMethod in auth status payload"));
  }
  ClaudeCodeCliAuthStatus status;
  status.auth_method = method->get<std::string>();
  status.logged_in = logged_in->get<bool>();
  return status;
}

// Gives one parsed line per call. An empty optional means more than the end of the output: the
// child has also been waited for and exited with 0.
ClaudeCodeCliResult<std::optional<json>> ClaudeCodeCliStream::next_json() {
  auto line = handle_->next_stdout_line();
  if (!line) return std::unexpected(ClaudeCodeCliError::execution_failed(line.error().message));
  if (*line) return std::optional<json>(QV_TRY(parse_json_payload(**line)));
  // At the end of the output the exit status is still open. finish() waits for it, and a failed
  // run is reported here with its standard error, even after lines were handed out.
  auto output = handle_->finish();
  if (!output) return std::unexpected(ClaudeCodeCliError::execution_failed(output.error().message));
  if (output->status_code != 0) return std::unexpected(failed_run_error(*output));
  return std::optional<json>();
}

}  // namespace qv::llm
