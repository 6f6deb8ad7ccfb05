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
  }
  return "unknown process error";
}

std::string ProcessError::text() const {
  std::string out(process_errc_text(code));
  if (os_error != 0) {
    out += ": ";
    out += core::IoError::from_errno(os_error).text();
  }
  return out;
}

}  // namespace keel::jobs::process
