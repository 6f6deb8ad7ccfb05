/*
 * Describes the failures of running a child process and translates them into the job errors used
 * elsewhere, carrying the system's error number along where there is one.
 */
#include "keel/jobs/process/process_error.hpp"

#include "keel/core/io_error.hpp"

namespace keel::jobs::process {

std::string_view process_errc_text(ProcessErrc code) noexcept {
  switch (code) {
    case ProcessErrc::BadCommand:
      return "the command holds a NUL byte";
    case ProcessErrc::SpawnFailed:
      return "the program could not be started";
    case ProcessErrc::PipeFailed:
      return "the pipes for the child could not be made";
    case ProcessErrc::PollFailed:
      return "waiting for the child's output failed";
    case ProcessErrc::WaitFailed:
      return "waiting for the child to exit failed";
    case ProcessErrc::TimedOut:
      return "the child ran past its time limit";
    case ProcessErrc::Cancelled:
      return "the run was cancelled";
    case ProcessErrc::Stalled:
      return "the child wrote nothing for longer than its idle limit";
  }
  // Reached only with a value outside the enum, as each listed code returns above.
  return "unknown process error";
}

std::string ProcessError::text() const {
  std::string out(process_errc_text(code));
  // Zero means that no system error was recorded, so the text stands alone; otherwise the system's
  // own description follows after a colon.
  if (os_error != 0) {
    out += ": ";
    out += core::IoError::from_errno(os_error).text();
  }
  return out;
}

error::Error job_error(const ProcessError& e, std::string tool,
                       std::optional<std::chrono::nanoseconds> time_limit,
                       std::optional<std::chrono::nanoseconds> idle_limit) {
  // Prefers the system error as the cause and falls back to the fixed text of the code.
  auto cause = [&] {
    return e.os_error != 0 ? core::IoError::from_errno(e.os_error)
                           : core::IoError::message(core::IoErrorKind::Other,
                                                    std::string(process_errc_text(e.code)));
  };
  // `TimedOut` and `Stalled` both become time-outs and differ only in the limit they name, so
  // callers must pass the limits the run really used; a missing one is reported as zero. Pipe,
  // poll and wait failures leave the switch and become plain I/O errors without the tool's name.
  switch (e.code) {
    case ProcessErrc::BadCommand:
      return error::Error::spawn(core::IoError::message(core::IoErrorKind::InvalidInput,
                                                        std::string(process_errc_text(e.code))),
                                 std::move(tool));
    case ProcessErrc::SpawnFailed:
      return error::Error::spawn(cause(), std::move(tool));
    case ProcessErrc::TimedOut:
      return error::Error::timed_out_after(time_limit.value_or(std::chrono::nanoseconds::zero()));
    case ProcessErrc::Stalled:
      return error::Error::timed_out_after(idle_limit.value_or(std::chrono::nanoseconds::zero()));
    case ProcessErrc::Cancelled:
      return error::Error::cancelled();
    case ProcessErrc::PipeFailed:
    case ProcessErrc::PollFailed:
    case ProcessErrc::WaitFailed:
      break;
  }
  return error::Error::io(cause());
}

}  // namespace keel::jobs::process
