// Writes and restores library.json for a library of many probed files, as the write loop and
// the start-up do: the record copied out of a restored model, encoded and written atomically,
// then read back, decoded and restored into a model. Prints each step's time, the process's
// peak memory after it (ru_maxrss) and the file's size. The read back runs in a fresh process,
// as a start does, so that its resident memory is the restored model's and not what the writing
// left behind; it prints that memory against the file's size.
//   state_files_bench [files]
//   state_files_bench --restore FILE files     (the read back alone, of a kept file)
// KEEP_FILE=path keeps a copy of the written file, for --restore runs against one input.
// MALLOC_INFO=1 prints glibc's malloc_info after the read back to stderr: the free chunks by
// size. LEAK_FOR_PROFILE=1 leaves the restored model alive at exit, so that heaptrack's leak
// list names what it holds, by allocation site.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/json.hpp"
#include "keel/core/library/model.hpp"
#include "keel/core/library/persist.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace {

using namespace keel::core;
using namespace keel::core::library;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

long peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;  // kilobytes on Linux
}

// Resident now, from /proc (the peak above never goes down).
long resident_mib() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

void report(const char* step, Steady::time_point t) {
  std::printf("%-36s %9.1f ms   peak %5ld MiB   resident %5ld MiB\n", step, ms_since(t), peak_mib(),
              resident_mib());
}

std::shared_ptr<const probe::ProbeResult> probe_result(std::size_t i) {
  auto p = std::make_shared<probe::ProbeResult>();
  p->format_name = "matroska,webm";
  p->duration_sec = 600.0 + static_cast<double>(i % 3000) + 0.25;
  p->size_bytes = 1'500'000'000ULL + i;
  p->bit_rate_bps = 20'000'000;
  probe::VideoInfo v;
  v.codec = "hevc";
  v.codec_tag = "hvc1";
  v.width = 3840;
  v.height = 1920;
  v.fps_num = 60;
  v.fps_den = 1;
  p->video = v;
  p->audio.push_back(probe::AudioInfo{"aac", 2, 48000, std::string("en"), std::nullopt});
  p->audio.push_back(probe::AudioInfo{"ac3", 6, 48000, std::string("de"), std::nullopt});
  p->subtitle_streams = 2;
  return p;
}

PersistedState library_of(std::size_t files) {
  PersistedState s;
  s.revision = 1'700'000'000'000;
  s.files.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    PersistedFile f;
    const std::string dir = "/srv/media/vr/folder" + std::to_string(i / 200);
    f.key = {dir, "Some Studio - A Long Scene Title " + std::to_string(i) + " 8K 180 SBS.mkv"};
    f.path = dir + "/" + f.key.name;
    f.size = 1'500'000'000ULL + i;
    f.mtime_ms = 1'650'000'000'000 + static_cast<std::int64_t>(i);
    f.birth_ms = 1'640'000'000'000;
    f.first_seen_ms = 1'660'000'000'000;
    f.state = FileState::Ready;
    f.stable_for_ms = 86'400'000;
    f.probe = probe_result(i);
    f.thumb = CacheAsset{"/home/u/Library/Caches/Vorelan Server/thumbs/" + std::to_string(i) +
                             "-0123456789abcdef.jpg",
                         48'000};
    // What the names and the 2:1 frame give, so that the restore keeps the thumbnail.
    f.thumb_geometry = rules::StereoGeometry{dto::Projection::Equirect180, dto::Layout::SbsFull};
    if (i % 10 == 0) f.failures = {{"audio", "the sound could not be converted: exit status 1"}};
    s.files.push_back(std::move(f));
  }
  // Sorted by key, as the model writes them.
  std::sort(s.files.begin(), s.files.end(),
            [](const PersistedFile& a, const PersistedFile& b) { return a.key < b.key; });
  return s;
}

// The start's side: `path` read, decoded and restored into a model, in this fresh process.
int restore_from(const std::filesystem::path& path, std::size_t files) {
  OsFileSystem view;
  const StateStore store(path);
  LibraryConfig config;
  config.cache_dir = path.parent_path() / "cache";
  const long start_mib = resident_mib();
  auto t = Steady::now();
  auto loaded = store.load(view);
  report("load (read and decode)", t);
  if (!loaded || !*loaded || (*loaded)->files.size() != files) {
    std::fprintf(stderr, "load failed\n");
    return 1;
  }
  t = Steady::now();
  auto restored =
      LibraryModel::restore(config, std::move(**loaded), UserState{}, 1'700'000'100'000, 2'000);
  report("restore the model (from the file)", t);
  if (!restored) return 1;
  loaded = {};
  const double size = static_cast<double>(std::filesystem::file_size(path));
  const double held = static_cast<double>(resident_mib() - start_mib) * 1024.0 * 1024.0;
  const LibrarySnapshot& snapshot = *(*restored)->snapshot();
  std::printf(
      "restored %zu titles (%zu with a thumbnail); resident less the fresh process's "
      "%.0f MiB, %.2fx the file\n",
      snapshot.items().size(), snapshot.thumb_index().size(), held / (1024.0 * 1024.0),
      held / size);
  // As the running server's heap return does every few seconds.
  ::malloc_trim(0);
  const double trimmed = static_cast<double>(resident_mib() - start_mib) * 1024.0 * 1024.0;
  const struct mallinfo2 mi = ::mallinfo2();
  const double in_use = static_cast<double>(mi.uordblks + mi.hblkhd);
  std::printf(
      "after the heap return: resident %.0f MiB, %.2fx the file; heap in use %.0f MiB, "
      "%.2fx\n",
      trimmed / (1024.0 * 1024.0), trimmed / size, in_use / (1024.0 * 1024.0), in_use / size);
  if (std::getenv("MALLOC_INFO") != nullptr) ::malloc_info(0, stderr);
  if (std::getenv("LEAK_FOR_PROFILE") != nullptr) (void)restored->release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--restore") {
    return restore_from(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  testing::TempDir dir;
  OsFileSystem view;
  const StateStore store(dir.path() / "library.json");
  LibraryConfig config;
  config.cache_dir = dir.path() / "cache";
  std::printf("library.json with %zu probed files\n", files);

  {
    auto t = Steady::now();
    std::unique_ptr<LibraryModel> model;
    {
      const PersistedState made = library_of(files);
      report("build the records", t);
      // Into a model first, so that the write below starts from what a running library holds.
      t = Steady::now();
      auto first = LibraryModel::restore(config, made, UserState{}, 1'700'000'000'000, 1'000);
      if (!first) {
        std::fprintf(stderr, "restore failed: %s\n", first.error().text().c_str());
        return 1;
      }
      model = std::move(*first);
      report("restore the model (from records)", t);
    }

    t = Steady::now();
    const PersistedState copied = model->persisted();
    report("copy the record out (hub lock)", t);
    {
      t = Steady::now();
      auto text = encode_persisted(copied);
      report("encode alone", t);
      if (!text) return 1;
    }
    t = Steady::now();
    if (auto saved = store.save(view, copied); !saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().text().c_str());
      return 1;
    }
    report("save (encode, write, fsync, rename)", t);
  }
  const auto size = std::filesystem::file_size(store.path());
  std::printf("file size %.1f MiB (%llu bytes, %.0f bytes a file; limit %llu MiB)\n",
              static_cast<double>(size) / (1024.0 * 1024.0), static_cast<unsigned long long>(size),
              static_cast<double>(size) / static_cast<double>(files),
              static_cast<unsigned long long>(kStateFileCap / (1024 * 1024)));

  // What the restore is measured against: the same file read and parsed into a JSON
  // document, without making records of it.
  auto t = Steady::now();
  {
    auto bytes = view.read_file(store.path(), kStateFileCap);
    if (!bytes) return 1;
    auto parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    report("read and parse the JSON text alone", t);
    if (!parsed) return 1;
  }
  if (const char* keep = std::getenv("KEEP_FILE")) {
    std::filesystem::copy_file(store.path(), keep,
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::printf("in a fresh process, as a start:\n");
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    const std::string path = store.path().native();
    const std::string count = std::to_string(files);
    execl("/proc/self/exe", argv[0], "--restore", path.c_str(), count.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
