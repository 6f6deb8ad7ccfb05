/*
 * Checks how read_answer turns Plex JSON into Stream, Part and Media records, and the exact error
 * text when it refuses. A record may come as an object with named keys or as an array of values by
 * position, and the records nest: a version holds parts and a part holds streams. Good documents
 * are compared field by field or against a built record, while bad ones go through expect_failures
 * as pairs of document and message. The columns in those messages are counted in the literal text,
 * so changing a space in a document changes its expected error.
 */
#include "keel/server/plex/model/media.hpp"

#include <gtest/gtest.h>

#include <string>

#include "keel/server/plex/model/reading.hpp"
#include "plex/expect_read.hpp"

namespace plex = keel::server::plex;

namespace {

using plex::testing::expect_failures;

// The object form is checked field by field first, so the array form can then be compared with it
// as a whole record.
TEST(PlexStream, EveryKeyInObjectAndArrayForm) {
  // The bitrate and the DOVIProfile are given as strings here and must still come out as numbers.
  // The j delimiter is needed because "Main 10)" is followed by a quote.
  const std::string object = R"j({
    "id": 11, "streamType": 1, "key": "/library/streams/11", "forced": false,
    "codec": "hevc", "displayTitle": "4K", "extendedDisplayTitle": "4K (HEVC Main 10)",
    "languageCode": "eng", "language": "English", "channels": 6, "samplingRate": 48000,
    "bitrate": "24000", "default": true, "selected": true, "frameRate": 23.976,
    "bitDepth": 10, "width": 3840, "height": 2160, "colorTrc": "smpte2084",
    "profile": "main 10", "chromaSubsampling": "4:2:0", "scanType": "progressive",
    "pixelAspectRatio": "1:1", "DOVIPresent": true, "DOVIProfile": "8", "DOVIBLCompatID": 1
  })j";
  const auto s = plex::read_answer<plex::Stream>(object);
  // ASSERT stops the test here, since each line below dereferences the result. The streamed error
  // text is evaluated only when the check fails.
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->id, 11u);
  EXPECT_EQ(s->stream_type, plex::Stream::kVideo);
  EXPECT_EQ(s->key, "/library/streams/11");
  EXPECT_EQ(s->forced, false);
  EXPECT_EQ(s->codec, "hevc");
  EXPECT_EQ(s->display_title, "4K");
  EXPECT_EQ(s->extended_display_title, "4K (HEVC Main 10)");
  EXPECT_EQ(s->language_code, "eng");
  EXPECT_EQ(s->language, "English");
  EXPECT_EQ(s->channels, 6u);
  EXPECT_EQ(s->sampling_rate, 48000u);
  EXPECT_EQ(s->bitrate, 24000u);
  EXPECT_EQ(s->is_default, true);
  EXPECT_EQ(s->selected, true);
  EXPECT_EQ(s->frame_rate, 23.976);
  EXPECT_EQ(s->bit_depth, 10);
  EXPECT_EQ(s->width, 3840u);
  EXPECT_EQ(s->height, 2160u);
  EXPECT_EQ(s->color_trc, "smpte2084");
  EXPECT_EQ(s->profile, "main 10");
  EXPECT_EQ(s->chroma_subsampling, "4:2:0");
  EXPECT_EQ(s->scan_type, "progressive");
  EXPECT_EQ(s->pixel_aspect_ratio, "1:1");
  EXPECT_EQ(s->dovi_present, true);
  EXPECT_EQ(s->dovi_profile, 8);
  EXPECT_EQ(s->dovi_bl_compat_id, 1);

  // The same values by position.
  const std::string array = R"j([11, 1, "/library/streams/11", false, "hevc", "4K",
    "4K (HEVC Main 10)", "eng", "English", 6, 48000, "24000", true, true, 23.976, 10, 3840,
    2160, "smpte2084", "main 10", "4:2:0", "progressive", "1:1", true, "8", 1])j";
  // Positions follow the order of the record's fields, so moving a field in the record changes the
  // meaning of every array after that place.
  const auto a = plex::read_answer<plex::Stream>(array);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, *s);

  const auto extra = plex::read_answer<plex::Stream>(array.substr(0, array.size() - 1) + ", 2]");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text(),
            "invalid length, expected struct Stream with at most 26 elements at line 3 column 80");
}

// An object without keys, an empty array and blank space around the braces all read as a default
// record. A short array fills only its leading places, so [11] sets the id alone.
TEST(PlexStream, EmptyFormsHoldEmptyValues) {
  for (const char* doc : {"{}", "[]", " \n{ }\t\r\n", "[11]"}) {
    const auto s = plex::read_answer<plex::Stream>(doc);
    ASSERT_TRUE(s) << doc;
    plex::Stream expected;
    if (std::string(doc) == "[11]") expected.id = 11;
    EXPECT_EQ(*s, expected) << doc;
  }
}

// Bitrate, sampling rate and the two DOVI numbers are lenient: text holding a number is read, even
// with a trailing space, and a value that does not fit becomes nullopt without failing the record.
// So 6000.5, 300 and [8] vanish. For the strict optional fields, null means absent, and a whole
// number is accepted where a floating point one is expected.
TEST(PlexStream, LenientAndStrictFields) {
  const auto s = plex::read_answer<plex::Stream>(
      R"({"bitrate": 6000.5, "samplingRate": "44100 ", "DOVIBLCompatID": 300,
          "DOVIProfile": [8], "frameRate": 24, "codec": null, "forced": null})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->bitrate, std::nullopt);
  EXPECT_EQ(s->sampling_rate, 44100u);
  EXPECT_EQ(s->dovi_bl_compat_id, std::nullopt);
  EXPECT_EQ(s->dovi_profile, std::nullopt);
  EXPECT_EQ(s->frame_rate, 24.0);
  EXPECT_EQ(s->codec, std::nullopt);
  EXPECT_EQ(s->forced, std::nullopt);
  EXPECT_EQ(plex::read_answer<plex::Stream>(R"({"bitrate": "6000"})")->bitrate, 6000u);
}

// A wrong type in a strict field fails the whole record, and the column is where the value starts:
// in the first document null begins at column 8. For a repeated key the column is the closing
// quote of the second name, and the repeat fails even if the first value was null. Leniency covers
// kinds of value, not syntax, so the broken list under "bitrate" still fails, as does a misspelt
// literal under an unlisted key.
TEST(PlexStream, RefusedValues) {
  expect_failures<plex::Stream>({
      {R"({"id": null})", "field `id`: invalid type: null, expected u64 at line 1 column 8"},
      {R"({"streamType": null})",
       "field `streamType`: invalid type: null, expected u8 at line 1 column 16"},
      {R"({"streamType": 300})",
       "field `streamType`: invalid value: integer `300`, expected u8 at line 1 column 16"},
      {R"({"streamType": -1})",
       "field `streamType`: invalid value: integer `-1`, expected u8 at line 1 column 16"},
      {R"({"channels": "2"})",
       "field `channels`: invalid type: string, expected u32 at line 1 column 14"},
      {R"({"width": 1920.0})",
       "field `width`: invalid type: floating point `1920.0`, expected u32 at line 1 column 11"},
      {R"({"height": 4294967296})",
       "field `height`: invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
      {R"({"frameRate": "24"})",
       "field `frameRate`: invalid type: string, expected f64 at line 1 column 15"},
      {R"({"forced": 1})",
       "field `forced`: invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"default": "true"})",
       "field `default`: invalid type: string, expected a boolean at line 1 column 13"},
      {R"({"codec": 5})",
       "field `codec`: invalid type: integer `5`, expected a string at line 1 "
       "column 11"},
      {R"({"bitrate": 1, "bitrate": 1})", "duplicate field `bitrate` at line 1 column 24"},
      {R"({"bitrate": null, "bitrate": 1})", "duplicate field `bitrate` at line 1 column 27"},
      {R"({"bitrate": [1,})", "expected value at line 1 column 16"},
      {R"({"other": {"a": tru}})", "expected ident at line 1 column 20"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {R"("hevc")", "invalid type: string, expected struct Stream at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Stream at line 1 column 1"},
  });
}

TEST(PlexStream, UnlistedKeysAreSkipped) {
  // With the record as level 1, these 125 arrays reach level 126, which is still allowed.
  const std::string deep = std::string(125, '[') + std::string(125, ']');
  // Keys match in exact case, so "Codec" and "ID" are unlisted and their wrong types do no harm.
  // An unlisted key may also repeat, unlike a listed one.
  const auto s = plex::read_answer<plex::Stream>(
      R"({"Codec": 5, "ID": "x", "other": {"a": [1, {"b": null}]}, "other": 2, "deep": )" + deep +
      R"(, "id": 3})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->id, 3u);
  EXPECT_EQ(s->codec, std::nullopt);

  // Level 128 counts the record itself as level 1.
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const auto r = plex::read_answer<plex::Stream>(R"({"deep": )" + too_deep + "}");
  ASSERT_FALSE(r);
  // Only the message is compared here, not the place, so the test does not depend on which bracket
  // is reported.
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(PlexPart, ReadsStreamsAndDefaults) {
  // The size needs more than 32 bits. The second stream is in array form, where [2, 2] means id 2
  // and stream type 2, audio. "accessible" and "exists" are unlisted and skipped.
  const auto p = plex::read_answer<plex::Part>(R"({
    "id": 501, "key": "/library/parts/501/file.mkv", "file": "/media/Film (2001).mkv",
    "duration": 7200000, "size": 12345678901, "container": "mkv", "indexes": "sd",
    "Stream": [{"id": 1, "streamType": 1}, [2, 2], {"id": 3, "streamType": 3, "key": "/s/3"}],
    "accessible": true, "exists": true
  })");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->id, 501u);
  EXPECT_EQ(p->key, "/library/parts/501/file.mkv");
  EXPECT_EQ(p->file, "/media/Film (2001).mkv");
  EXPECT_EQ(p->duration, 7200000u);
  EXPECT_EQ(p->size, 12345678901u);
  EXPECT_EQ(p->container, "mkv");
  EXPECT_EQ(p->indexes, "sd");
  ASSERT_EQ(p->streams.size(), 3u);
  EXPECT_EQ(p->streams[1].id, 2u);
  EXPECT_EQ(p->streams[1].stream_type, plex::Stream::kAudio);
  EXPECT_EQ(p->streams[2].key, "/s/3");

  // The key is a plain string, not an optional, so a part without one holds "" and cannot be told
  // from a part whose key is empty.
  const auto empty = plex::read_answer<plex::Part>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, plex::Part{});
  EXPECT_EQ(empty->key, "");
  EXPECT_TRUE(empty->streams.empty());

  // A list may be missing or empty but never null. An element of the wrong kind is reported under
  // the list's name at the element's own column: the 1 in [{}, 1] is column 17. A number written
  // as 1e3 counts as floating point, although its value is whole.
  expect_failures<plex::Part>({
      {R"({"key": null})", "field `key`: invalid type: null, expected a string at line 1 column 9"},
      {R"({"id": "501"})", "field `id`: invalid type: string, expected u64 at line 1 column 8"},
      {R"({"size": -1})",
       "field `size`: invalid value: integer `-1`, expected u64 at line 1 "
       "column 10"},
      {R"({"duration": 1e3})",
       "field `duration`: invalid type: floating point `1000.0`, expected u64 at line 1 column 14"},
      {R"({"Stream": null})",
       "field `Stream`: invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"Stream": {}})",
       "field `Stream`: invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"Stream": [{}, 1]})",
       "field `Stream`: invalid type: integer `1`, expected struct Stream at line 1 column 17"},
      {R"({"Stream": [null]})",
       "field `Stream`: invalid type: null, expected struct Stream at line 1 column 13"},
      {R"({"Stream": [{"id": 1, "id": 2}]})", "duplicate field `id` at line 1 column 26"},
  });
}

TEST(PlexMedia, ReadsPartsAndSkipsOtherKeys) {
  // "bitrate" is a lenient number on a stream but unlisted on a version, so the "x" is skipped
  // here without being looked at. The part in array form gives its id and key by position.
  const auto m = plex::read_answer<plex::Media>(R"({
    "id": 77, "duration": 5, "bitrate": "x", "aspectRatio": 1.78, "audioChannels": 6,
    "width": 3840, "height": 2160, "videoCodec": "hevc", "videoResolution": "4k",
    "container": "mkv", "Part": [{"id": 501, "key": "/p/501"}, [502, "/p/502"]]
  })");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->width, 3840u);
  EXPECT_EQ(m->height, 2160u);
  EXPECT_EQ(m->video_codec, "hevc");
  EXPECT_EQ(m->video_resolution, "4k");
  EXPECT_EQ(m->container, "mkv");
  ASSERT_EQ(m->parts.size(), 2u);
  EXPECT_EQ(m->parts[1].key, "/p/502");

  const auto only_other = plex::read_answer<plex::Media>(R"({"id": 1, "duration": 2})");
  ASSERT_TRUE(only_other);
  EXPECT_EQ(*only_other, plex::Media{});

  // An error deep in the tree names the innermost field, here `channels`, and not the path that
  // leads to it. The last row holds seven values for six fields and points at the seventh, column
  // 33.
  expect_failures<plex::Media>({
      {R"({"Part": null})",
       "field `Part`: invalid type: null, expected a sequence at line 1 column 10"},
      {R"({"Part": ["x"]})",
       "field `Part`: invalid type: string, expected struct Part at line 1 column 11"},
      {R"({"Part": [{"Stream": [{"channels": "6"}]}]})",
       "field `channels`: invalid type: string, expected u32 at line 1 column 36"},
      {R"([1, 2, "hevc", "4k", "mkv", [], 0])",
       "invalid length, expected struct Media with at most 6 elements at line 1 column 33"},
  });
}

TEST(PlexMedia, MessagesNeverQuoteTexts) {
  // Tokens ride in keys and file paths; a refused value is named by kind and place only.
  const std::string token = "tok3nS3cr3t";
  // The token is put in four places: a part's number field, a stream's type, where a part record
  // belongs, and as the whole document. Each one fails on a string, the kind whose content
  // messages leave out; refused numbers are quoted.
  const std::string docs[] = {
      R"({"Part": [{"id": "/library/parts/1?X-Plex-Token=)" + token + R"("}]})",
      R"({"Part": [{"Stream": [{"streamType": ")" + token + R"("}]}]})",
      R"({"Part": [")" + token + R"("]})",
      R"(")" + token + R"(")",
  };
  for (const auto& doc : docs) {
    const auto r = plex::read_answer<plex::Media>(doc);
    ASSERT_FALSE(r) << doc;
    // The search runs over the full text, place included, so the token may not show up in any
    // piece of the message.
    EXPECT_EQ(r.error().text().find(token), std::string::npos) << r.error().text();
  }
}

}  // namespace
