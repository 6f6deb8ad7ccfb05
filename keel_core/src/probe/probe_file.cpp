#include "keel/core/probe/probe_file.hpp"

#include <utility>

#include "keel/core/probe/parse.hpp"

namespace keel::core::probe {

Result<ProbeResult> probe_file(const FfprobeRunner& runner, const std::filesystem::path& path,
                               std::stop_token stop) {
  if (!path.is_absolute()) return tl::unexpected(Error::probe(std::string(kPathNotAbsolute)));
  auto output = runner.run(path, std::move(stop));
  if (!output) return tl::unexpected(std::move(output.error()));
  // The report is released when this function returns; nothing keeps a view of it.
  return parse(*output);
}

}  // namespace keel::core::probe
