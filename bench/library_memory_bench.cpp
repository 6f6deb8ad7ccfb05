// The catalogue's memory per title. Writes a library.json of N titles (each one file, as a
// probed 2 s MP4 leaves it, 100 per folder), then loads it with the real code: decoded, restored
// into the model, rebuilt into a snapshot, copied out for saving and encoded as the /v1/library
// answer. Prints the heap in use (mallinfo2) and resident memory after each step, per title and
// against library.json's size.
//   library_memory_bench [titles...]        (default: 1000 10000 100000)
// MALLOC_INFO=1 prints glibc's malloc_info at the end to stderr: the free chunks by size, where
// holes between the kept records show.
// LEAK_FOR_PROFILE=1 leaves the last model alive at exit, so that heaptrack's leak list names
// what the catalogue holds, by allocation site.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "keel/core/library/model.hpp"
#include "keel/core/library/persist.hpp"
#include "keel/server/api/library.hpp"

namespace {

using namespace keel::core;
using namespace keel::core::library;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::size_t heap_bytes() {
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

std::size_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// One file's record as a probe of the bench clip leaves it in library.json.
std::string file_record(const std::string& root, std::size_t i) {
  const std::string dir = root + "/shelf " + std::to_string(i / 100);
  const std::string name = "Film number " + std::to_string(i) + ".mp4";
  const std::string mtime = std::to_string(1'700'000'000'000 + i);
  return R"({"key":{"dir":")" + dir + R"(","name":")" + name + R"("},"path":")" + dir + "/" +
         name + R"(","size":22512,"mtime_ms":)" + mtime + R"(,"birth_ms":)" + mtime +
         R"(,"first_seen_ms":null,"state":"ready","stable_for_ms":48056,)"
         R"("probe":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration_sec":2.0,)"
         R"("size_bytes":22512,"bit_rate_bps":90048,"video":{"codec":"h264","codec_tag":"avc1",)"
         R"("profile":"High","width":64,"height":48,"fps_num":10,"fps_den":1,)"
         R"("bit_rate_bps":10260,"bit_depth":8,"pix_fmt":"yuv420p","hdr":"sdr",)"
         R"("start_time_sec":0.0,"nb_frames":20,"field_order":"progressive","sar":null},)"
         R"("audio":[{"codec":"aac","channels":1,"language":null,"sample_rate":44100,)"
         R"("bit_rate_bps":69671}],"subtitle_streams":0,"subtitle_languages":[],)"
         R"("subtitles_over_picture":[],"container_metadata":null,"content_rect":null},)"
         R"("detect":null,"plan":{"file_size":22512,"kind":"none","reason":"no_patch_needed",)"
         R"("patch_id":null,"patches":[],"entries":[{"track":1,"entry":0,"offset":20662,)"
         R"("fourcc":"avc1","action":"keep"}]},"thumb":null,"thumb_geometry":null,"audio":null,)"
         R"("failures":{}})";
}

std::string library_json(std::size_t titles) {
  std::string out = R"({"schema":1,"rules_version":2,"revision":1000,"files":[)";
  for (std::size_t i = 0; i < titles; ++i) {
    if (i != 0) out.push_back(',');
    out.append(file_record("/srv/bench/media", i));
  }
  out.append("]}");
  return out;
}

struct Step {
  std::size_t heap;
  std::size_t rss;
};

Step now() { return {heap_bytes(), rss_bytes()}; }

void line(const char* what, double bytes, std::size_t titles, std::size_t json_bytes,
          double ms = -1) {
  std::printf("  %-34s %9.1f MB %8.0f B/title %6.2fx json", what, bytes / 1e6,
              bytes / static_cast<double>(titles), bytes / static_cast<double>(json_bytes));
  if (ms >= 0) std::printf("  %8.0f ms", ms);
  std::printf("\n");
}

void run(std::size_t titles) {
  ::malloc_trim(0);
  const Step start = now();
  std::size_t json_bytes = 0;
  std::unique_ptr<LibraryModel> model;
  double decode_ms = 0;
  double restore_ms = 0;
  double rebuild_ms = 0;
  std::size_t decoded_heap = 0;
  {
    std::string text = library_json(titles);
    json_bytes = text.size();
    std::printf("%zu titles, library.json %.1f MB (%zu B/title)\n", titles, json_bytes / 1e6,
                json_bytes / titles);
    const Step with_text = now();
    auto t = Clock::now();
    auto state = decode_persisted(text);
    decode_ms = ms_since(t);
    if (!state) {
      std::fprintf(stderr, "decode: %s\n", state.error().c_str());
      std::exit(1);
    }
    decoded_heap = heap_bytes() - with_text.heap;
    text = std::string();
    LibraryConfig config;
    config.cache_dir = "/srv/bench/cache";
    // As bench/large_library_bench.sh runs the server: 2 s clips shown, no thumbnails.
    config.hide_short_clips_under_sec = 0;
    config.thumbnails = false;
    config.detect_vr_content = false;
    config.settle_ms = 0;
    t = Clock::now();
    auto restored =
        LibraryModel::restore(config, std::move(*state), UserState{}, 1'800'000'000'000, 1000);
    restore_ms = ms_since(t);
    if (!restored) std::exit(1);
    model = std::move(*restored);
  }
  const Step restored = now();
  auto t = Clock::now();
  auto applied = model->finish(1'800'000'000'000);
  rebuild_ms = ms_since(t);
  if (!applied) std::exit(1);
  applied->requests = {};
  const Step rebuilt = now();
  auto snapshot = model->snapshot();
  if (snapshot->items().size() != titles) {
    std::fprintf(stderr, "%zu titles in the snapshot\n", snapshot->items().size());
    std::exit(1);
  }

  t = Clock::now();
  std::size_t persisted_heap = 0;
  {
    const std::size_t before = heap_bytes();
    PersistedState copy = model->persisted();
    persisted_heap = heap_bytes() - before;
  }
  const double persisted_ms = ms_since(t);

  t = Clock::now();
  auto answer = std::make_shared<const keel::server::api::library::LibraryAnswer>(
      keel::server::api::library::encode_answer(*snapshot));
  const double answer_ms = ms_since(t);
  ::malloc_trim(0);
  const Step answered = now();

  line("decoded state (transient)", static_cast<double>(decoded_heap), titles, json_bytes,
       decode_ms);
  line("model after restore", static_cast<double>(restored.heap - start.heap), titles,
       json_bytes, restore_ms);
  line("snapshot built by the rebuild", static_cast<double>(rebuilt.heap - restored.heap),
       titles, json_bytes, rebuild_ms);
  line("persisted copy (transient)", static_cast<double>(persisted_heap), titles, json_bytes,
       persisted_ms);
  line("answer text (not kept)", static_cast<double>(answer->text_size), titles, json_bytes,
       answer_ms);
  line("answer gzip", static_cast<double>(answer->gzip.size()), titles, json_bytes);
  line("heap: model + snapshot + answer", static_cast<double>(answered.heap - start.heap), titles,
       json_bytes);
  line("resident: model + snapshot + answer", static_cast<double>(answered.rss - start.rss),
       titles, json_bytes);
  if (std::getenv("MALLOC_INFO") != nullptr) ::malloc_info(0, stderr);
  if (std::getenv("LEAK_FOR_PROFILE") != nullptr) (void)model.release();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1'000, 10'000, 100'000};
  for (std::size_t n : sizes) {
    if (n == 0) continue;
    run(n);
  }
  return 0;
}
