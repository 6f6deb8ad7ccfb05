/*
 * Gathers a tool's output in bounded memory: standard output up to a byte limit, with a flag once
 * anything is cut off, and only the latest `kStderrLines` lines of standard error, joined by
 * newlines on request.
 */
#include "keel/jobs/process/collect_output.hpp"

#include <algorithm>

namespace keel::jobs {

void CollectOutput::on_stdout(std::string_view chunk) {
  const std::size_t room = stdout_.size() < stdout_limit_ ? stdout_limit_ - stdout_.size() : 0;
  if (chunk.size() > room) truncated_ = true;
  stdout_.append(chunk.substr(0, std::min(room, chunk.size())));
}

void CollectOutput::on_stderr_line(std::string_view line) {
  if (stderr_tail_.size() == kStderrLines) stderr_tail_.pop_front();
  stderr_tail_.emplace_back(line);
}

std::string CollectOutput::stderr_text() const {
  std::string out;
  for (const auto& line : stderr_tail_) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace keel::jobs
