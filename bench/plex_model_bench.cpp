// Reads a Plex listing of 10,000 titles (each with media, a part, three streams, tags and
// markers) as an Envelope and prints MB/s beside the plain document parse of the same bytes,
// then the same per title at 1,000 and 40,000 titles: the reader must stay linear.
//   plex_model_bench [titles]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "keel/core/json.hpp"
#include "keel/server/plex/model/container.hpp"
#include "keel/server/plex/model/reading.hpp"

namespace {

namespace json = keel::core::json;
namespace plex = keel::server::plex;

// Writes the JSON by hand. The raw strings use the delimiter j because values such as "English
// (EAC3 5.1)" contain a parenthesis followed by a quote, which would end an undelimited raw
// string. Backslash escapes inside them reach the document unchanged, so the parser has to decode
// them.
std::string make_listing(std::size_t titles) {
  std::string out = R"j({"MediaContainer":{"size":)j" + std::to_string(titles) +
                    R"j(,"totalSize":)j" + std::to_string(titles) +
                    R"j(,"allowSync":true,"identifier":"com.plexapp.plugins.library",)j"
                    R"j("librarySectionID":1,"Metadata":[)j";
  for (std::size_t k = 0; k < titles; ++k) {
    const std::string id = std::to_string(10000 + k);
    // The comma goes before every title but the first, since JSON allows none after the last
    // element.
    if (k) out += ',';
    // Only the id and a few numbers change between titles, so the document grows almost evenly
    // with the count. For k = 80 the id is 10080, the studio is 80 % 37 = 6, the year is 1950 + 80
    // % 75 = 1955 and viewOffset is 560.
    out +=
        R"j({"ratingKey":")j" + id + R"j(","key":"/library/metadata/)j" + id +
        R"j(","guid":"plex://movie/5d7768)j" + id + R"j(","studio":"Studio )j" +
        std::to_string(k % 37) + R"j(","type":"movie","title":"A Film Called )j" + id +
        R"j( \u00e9t\u00e9","titleSort":"Film Called )j" + id +
        R"j(","contentRating":"PG-13","summary":"Somebody goes somewhere and finds )j"
        R"j(something \"unexpected\" on the way; a long synopsis of a few lines.",)j"
        R"j("rating":7.4,"audienceRating":8.1,"year":)j" +
        std::to_string(1950 + k % 75) + R"j(,"tagline":"One line.","thumb":"/library/metadata/)j" +
        id + R"j(/thumb/1700000000","art":"/library/metadata/)j" + id +
        R"j(/art/1700000000","duration":)j" + std::to_string(5400000 + k) +
        R"j(,"originallyAvailableAt":"2001-09-09","addedAt":1700000000,"updatedAt":1700000001,)j"
        R"j("viewOffset":)j" +
        std::to_string(k * 7) +
        R"j(,"viewCount":1,"lastViewedAt":1700000500,"audienceRatingImage":"rottentomatoes://image.rating.upright",)j"
        R"j("Media":[{"id":)j" +
        id +
        R"j(,"duration":5400000,"bitrate":24000,"width":3840,"height":2160,"aspectRatio":1.78,)j"
        R"j("audioChannels":6,"audioCodec":"eac3","videoCodec":"hevc","videoResolution":"4k",)j"
        R"j("container":"mkv","videoFrameRate":"24p","videoProfile":"main 10","Part":[{"id":)j" +
        id + R"j(,"key":"/library/parts/)j" + id +
        R"j(/1700000000/file.mkv","duration":5400000,"file":"/media/films/A Film )j" + id +
        R"j( (2001)/A Film.mkv","size":16200000000,"container":"mkv","indexes":"sd",)j"
        R"j("videoProfile":"main 10","Stream":[{"id":1,"streamType":1,"default":true,)j"
        R"j("codec":"hevc","index":0,"bitrate":"22000","bitDepth":10,"chromaSubsampling":"4:2:0",)j"
        R"j("colorTrc":"smpte2084","frameRate":23.976,"height":2160,"width":3840,)j"
        R"j("DOVIPresent":true,"DOVIProfile":8,"DOVIBLCompatID":"1","profile":"main 10",)j"
        R"j("displayTitle":"4K DoVi/HDR10 (HEVC Main 10)","extendedDisplayTitle":"4K DoVi/HDR10 (HEVC Main 10)"},)j"
        R"j({"id":2,"streamType":2,"selected":true,"default":true,"codec":"eac3","channels":6,)j"
        R"j("bitrate":768,"language":"English","languageCode":"eng","samplingRate":48000,)j"
        R"j("displayTitle":"English (EAC3 5.1)","extendedDisplayTitle":"English (EAC3 5.1)"},)j"
        R"j({"id":3,"streamType":3,"codec":"srt","language":"English","languageCode":"eng",)j"
        R"j("key":"/library/streams/3","forced":false,"displayTitle":"English (SRT External)"}]}]}],)j"
        R"j("Image":[{"alt":"A Film","type":"coverPoster","url":"/library/metadata/)j" +
        id + R"j(/thumb/1"},{"alt":"A Film","type":"clearLogo","url":"/library/metadata/)j" + id +
        R"j(/clearLogo/1"}],)j"
        R"j("Genre":[{"id":1,"tag":"Drama"},{"id":2,"tag":"Thriller"}],)j"
        R"j("Country":[{"tag":"Iceland"}],"Director":[{"tag":"D. Rector"}],)j"
        R"j("Writer":[{"tag":"W. Riter"}],"Role":[{"tag":"A. Actor","role":"Hero",)j"
        R"j("thumb":"https://metadata-static.plex.tv/a.jpg"},{"tag":"B. Actor","role":"Villain"}],)j"
        R"j("Guid":[{"id":"imdb://tt)j" +
        id + R"j("},{"id":"tmdb://)j" + id +
        R"j("}],)j"
        R"j("Rating":[{"image":"imdb://image.rating","value":7.4,"type":"audience"}],)j"
        R"j("Marker":[{"id":1,"type":"credits","startTimeOffset":5200000,"endTimeOffset":5400000,"final":true}]})j";
  }
  // Closes the Metadata array, the MediaContainer object and the root object, in that order. With
  // no titles the array is empty and the document is still valid.
  out += "]}}";
  return out;
}

// Keeps the fastest round, because other load on the machine can only add time to a round. The
// starting value of 1e9 comes back unchanged if rounds is zero.
template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e9;
  for (int k = 0; k < rounds; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

// Both times are seconds for one pass over the same document, and bytes is its length. measure
// fills the struct by position, so the order of the fields matters.
struct Figures {
  double model_s;
  double parse_s;
  std::size_t bytes;
};

// The document is built once, outside both timings, and both readers get the same bytes. A failure
// ends the process, so a returned Figures comes from rounds that succeeded.
Figures measure(std::size_t titles, int rounds) {
  const std::string doc = make_listing(titles);
  std::size_t read = 0;
  const double model_s = best_seconds(rounds, [&] {
    // The result is local to the lambda, so destroying the records is part of the measured time.
    // The document parse below frees its value inside the timing too, which keeps the two
    // comparable.
    auto e = plex::read_answer<plex::Envelope>(doc);
    if (!e) {
      std::fprintf(stderr, "read failed: %s\n", e.error().text().c_str());
      std::exit(1);
    }
    // Saves the count outside the lambda, since the envelope is gone once the round ends.
    read = e->media_container.metadata.size();
  });
  // A read can succeed and still hold fewer titles; this stops the run before a time for
  // incomplete work is reported.
  if (read != titles) {
    std::fprintf(stderr, "read %zu titles of %zu\n", read, titles);
    std::exit(1);
  }
  const double parse_s = best_seconds(rounds, [&] {
    // Duplicate key rejection is switched on, so parse_s includes whatever that check costs.
    auto v = json::parse(doc, {.reject_duplicate_keys = true});
    if (!v) std::exit(1);
  });
  return {model_s, parse_s, doc.size()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t titles = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  const auto main_run = measure(titles, 5);
  // A megabyte is 1,000,000 bytes here, not 1 << 20.
  const double mb = static_cast<double>(main_run.bytes) / 1e6;
  std::printf("plex listing: %zu titles, %.1f MB\n", titles, mb);
  std::printf("  records read:     %8.1f ms  %7.1f MB/s\n", main_run.model_s * 1e3,
              mb / main_run.model_s);
  std::printf("  document parse:   %8.1f ms  %7.1f MB/s\n", main_run.parse_s * 1e3,
              mb / main_run.parse_s);
  std::printf("per title (linear when flat):\n");
  // The elements are spelled as std::size_t because a braced list in a range for needs one common
  // type. The middle size is measured again rather than taken from main_run.
  for (const std::size_t n : {std::size_t{1'000}, titles, std::size_t{40'000}}) {
    // Sizes above 10,000 get two rounds instead of five to keep the run short; the default middle
    // size of exactly 10,000 still gets five.
    const auto f = measure(n, n > 10'000 ? 2 : 5);
    // Dividing by n makes linear cost show as level figures: 0.05 s for 10,000 titles is 5.00 us
    // each. Purely quadratic work would cost 40 times more per title at 40,000 than at 1,000.
    std::printf("  %6zu titles: records %6.2f us/title, parse %6.2f us/title\n", n,
                f.model_s * 1e6 / static_cast<double>(n), f.parse_s * 1e6 / static_cast<double>(n));
  }
  return 0;
}
