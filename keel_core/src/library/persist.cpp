/*
 * Writes the library's file state and user state as JSON and reads them back. On the way out, Out
 * gathers the text and Members places brackets and commas; a bad path sets a flag that is turned
 * into an error before anything reaches the disk. On the way in, small read functions share one
 * Reader, return false at the first fault and leave its text in the reader for the decode
 * functions. A load looks at the schema first, then decodes; a damaged file is moved aside and the
 * load gives none. If the move fails, the store's hold flag is set, and a save must release it
 * before it writes.
 */
#include "keel/core/library/persist.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <bitset>
#include <span>

#include "keel/core/fsview/set_aside.hpp"
#include "keel/core/json.hpp"
#include "keel/core/json_reader.hpp"
#include "keel/core/json_record.hpp"
#include "keel/core/log.hpp"
#include "keel/core/mp4/patch_plan_json.hpp"
#include "keel/core/page_buffer.hpp"
#include "keel/core/text.hpp"

namespace keel::core::library {

namespace {

using json::Reader;

// ---------------------------------------------------------------------------------------------
// Writing

// What a spilling writer holds on the heap at most, about.
constexpr std::size_t kSpill = 64 * 1024;

// The text being written and the one fault writing can meet. Single writes report nothing, so
// whoever takes the text must look at bad_path first.
struct Out {
  std::string s;
  // Stays set once a path was not valid UTF-8, so one test at the end covers all paths written.
  bool bad_path = false;
  /// When set, `spill` moves what was written so far here, so `s` stays small.
  PageBuffer* pages = nullptr;

  void spill() {
    // Without pages this does nothing and the whole text gathers in `s`. Otherwise text moves on
    // once it has reached 64 KiB, so after the last call a rest can remain that the caller has to
    // append.
    if (pages == nullptr || s.size() < kSpill) return;
    pages->append(s);
    s.clear();
  }
  void raw(std::string_view t) { s.append(t); }
  void key(std::string_view k) {
    json::append_string(s, k);
    s.push_back(':');
  }
  void str(std::string_view v) { json::append_string(s, v); }
  // Paths are kept as text: no path object made for writing one.
  void path(std::string_view t) {
    if (!text::is_valid_utf8(t)) bad_path = true;
    json::append_string(s, t);
  }
  void value(const json::Value& v) { json::append_compact(s, v); }
  template <class T>
  void num(T v) {
    // For whole numbers: std::to_string writes a double with six decimals, so ratings go through
    // value() instead.
    s.append(std::to_string(v));
  }
  template <class T>
  void opt_num(const std::optional<T>& v) {
    if (v) {
      num(*v);
    } else {
      raw("null");
    }
  }
};

// One JSON object or array being written: the separators are its business, so the writers
// below read as their member lists.
class Members {
 public:
  // Writes the opening bracket; the closing one is chosen here and written by the destructor.
  Members(Out& o, bool array = false) : o_(o), close_(array ? "]" : "}") {
    o_.raw(array ? "[" : "{");
  }
  // The object's lifetime decides where the bracket lands. An unnamed Members closes at the end of
  // its full expression, a named one at the end of its scope, so an inner one must be gone before
  // the outer one goes on.
  ~Members() { o_.raw(close_); }
  // A copy would write the closing bracket a second time.
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  /// The next member named `k`; `write` writes its value.
  template <class Write>
  Members& member(std::string_view k, Write&& write) {
    // The separator has to come before the key, and the callback must write exactly one value, or
    // the text is no longer valid JSON.
    next();
    o_.key(k);
    write();
    return *this;
  }
  /// The next element of an array.
  template <class Write>
  Members& element(Write&& write) {
    next();
    write();
    return *this;
  }

 private:
  void next() {
    if (!first_) o_.raw(",");
    first_ = false;
  }
  Out& o_;
  std::string_view close_;
  bool first_ = true;
};

// `write(*v)` or null.
template <class T, class Write>
void nullable(Out& o, const T& v, Write&& write) {
  // Needs just a truth test and a dereference, so it serves optionals and shared pointers alike.
  if (v) {
    write(*v);
  } else {
    o.raw("null");
  }
}

void write_asset(Out& o, const CacheAsset& a) {
  Members(o).member("path", [&] { o.path(a.path); }).member("bytes", [&] { o.num(a.bytes); });
}

// Writes one file record. The member names must match the key table in read_file, which finds its
// fields by them.
void write_file(Out& o, const PersistedFile& f) {
  const auto as_json = [&](const auto& to_json) {
    // The returned writer refers to `to_json` instead of copying it, so it has to be used within
    // the expression that made it, as the calls below do.
    return [&o, &to_json](const auto& v) { o.value(to_json(v)); };
  };
  Members(o)
      .member("key",
              [&] {
                Members(o).member("dir", [&] { o.str(f.key.dir); }).member("name", [&] {
                  o.str(f.key.name);
                });
              })
      .member("path", [&] { o.path(f.path); })
      .member("size", [&] { o.num(f.size); })
      .member("mtime_ms", [&] { o.num(f.mtime_ms); })
      .member("birth_ms", [&] { o.opt_num(f.birth_ms); })
      .member("first_seen_ms", [&] { o.opt_num(f.first_seen_ms); })
      .member("state", [&] { o.str(f.state == FileState::Ready ? "ready" : "settling"); })
      .member("stable_for_ms", [&] { o.num(f.stable_for_ms); })
      .member("probe",
              [&] { nullable(o, f.probe, as_json([](auto& p) { return probe::to_json(p); })); })
      .member("detect",
              [&] { nullable(o, f.detect, as_json([](auto& d) { return rules::to_json(d); })); })
      .member("plan",
              [&] { nullable(o, f.plan, as_json([](auto& p) { return mp4::to_json(p); })); })
      .member("thumb", [&] { nullable(o, f.thumb, [&](const auto& a) { write_asset(o, a); }); })
      // A geometry without its picture means nothing.
      .member("thumb_geometry",
              [&] {
                nullable(o, f.thumb ? f.thumb_geometry : std::nullopt,
                         as_json([](auto& g) { return rules::to_json(g); }));
              })
      .member(
          "audio",
          [&] {
            nullable(o, f.audio, [&](const AudioOutput& a) {
              Members(o).member("asset", [&] { write_asset(o, a.asset); }).member("recipe", [&] {
                o.str(a.recipe);
              });
            });
          })
      .member("failures", [&] {
        // Named, so its scope closes the object after the loop; with no failures it writes an
        // empty object, which the reader requires to be there.
        Members m(o);
        for (const auto& [kind, text] : f.failures) {
          m.member(kind, [&o, &text = text] { o.str(text); });
        }
      });
}

// Moves the text out, so the Out is spent afterwards.
tl::expected<std::string, Error> done(Out& o) {
  if (o.bad_path) return tl::unexpected(Error::json("path contains invalid UTF-8 characters"));
  return std::move(o.s);
}

// ---------------------------------------------------------------------------------------------
// Reading

// A record whose required keys are not the first ones: `required` marks them by position.
template <std::size_t N, class Field>
bool read_struct(Reader& r, std::string_view name, const std::array<std::string_view, N>& keys,
                 std::bitset<N> required, Field&& field) {
  // One past the last required position: 0b1011 gives 4, although position 2 is optional.
  std::size_t min_array = 0;
  for (std::size_t k = 0; k < N; ++k) {
    if (required[k]) min_array = k + 1;
  }
  std::bitset<N> seen;
  // Told that 0 keys are required, because that count can only speak of leading keys; the loop
  // below checks the real set.
  const bool ok = json::read_record(r, name, keys, 0, min_array, [&](std::size_t k) {
    seen[k] = true;
    return field(k);
  });
  if (!ok) return false;
  for (std::size_t k = 0; k < N; ++k) {
    // Reports the first missing key by table position, not by its place in the text.
    if (required[k] && !seen[k]) {
      r.fail_here(json::missing_field(keys[k]));
      return false;
    }
  }
  return true;
}

// Reads the value under the cursor as a document (record keys named twice refused) and
// converts it with `get`.
template <class T, class Get>
bool read_as(Reader& r, T& out, Get&& get) {
  if (!r.peek()) return false;
  json::Value v;
  if (!r.read_value(v, true)) return false;
  auto x = get(v);
  if (!x) {
    // Puts the converter's own message into the reader, where the decode functions pick it up.
    r.fail_value(std::move(x.error()));
    return false;
  }
  out = std::move(*x);
  return true;
}

// Null (left as none) or a value read by `read`.
template <class Read>
bool read_nullable(Reader& r, Read&& read) {
  const auto kind = r.peek();
  if (!kind) return false;
  // A null is consumed but sets nothing, so the caller's field keeps its default.
  if (*kind == Reader::Kind::Null) return r.read_null();
  return read();
}

// Null, or a value read as a document by `get` (which names the fault). With `plain`, a value
// in the plain form is read straight from the text instead, by `plain` from a copy of the
// reader, and only what it leaves goes through the document.
template <class T, class Get>
bool read_shared(Reader& r, std::shared_ptr<const T>& out, Get&& get,
                 bool (*plain)(Reader&, T&) = nullptr) {
  return read_nullable(r, [&] {
    T value;
    // The attempt runs on a copy, so when it fails `r` still stands before the value. `value` is
    // then reset, since the attempt may have filled part of it, and the document route starts
    // clean. On success the copy's position is taken over.
    if (Reader trial = r; plain != nullptr && plain(trial, value)) {
      r = std::move(trial);
    } else if (value = T{}; !read_as(r, value, get)) {
      return false;
    }
    out = std::make_shared<const T>(std::move(value));
    return true;
  });
}

// The same for a dto::SharedValue, without a plain form to try first.
template <class T, class Get>
bool read_shared(Reader& r, dto::SharedValue<T>& out, Get&& get) {
  return read_nullable(r, [&] {
    T value;
    if (!read_as(r, value, get)) return false;
    out = std::move(value);
    return true;
  });
}

bool read_text(Reader& r, std::string& out) { return read_as(r, out, json::get_string); }

// Both members must be present; an asset with a path but no byte count is refused.
bool read_asset(Reader& r, CacheAsset& a) {
  static constexpr std::array<std::string_view, 2> kKeys{"path", "bytes"};
  return read_struct(r, "CacheAsset", kKeys, std::bitset<2>(0b11), [&](std::size_t k) {
    if (k == 0) {
      std::string p;
      if (!read_as(r, p, json::get_path)) return false;
      a.path = p;
      return true;
    }
    return read_as(r, a.bytes, json::get_u64);
  });
}

// The index follows kTexts, so the order of the two texts decides which state comes back. A text
// outside the table is an error.
tl::expected<FileState, std::string> file_state(const json::Value& v) {
  static constexpr std::array<std::string_view, 2> kTexts{"settling", "ready"};
  auto i = json::get_enum(v, kTexts);
  if (!i) return tl::unexpected(std::move(i.error()));
  return *i == 0 ? FileState::Settling : FileState::Ready;
}

// `last_dir`: the folder of the record read before. The model writes records sorted by key, so a
// folder's files follow each other and share one copy of its text from the start.
bool read_file(Reader& r, PersistedFile& f, SharedText& last_dir) {
  static constexpr std::array<std::string_view, 15> kKeys{
      "key",           "path",  "size",           "mtime_ms", "birth_ms",
      "first_seen_ms", "state", "stable_for_ms",  "probe",    "detect",
      "plan",          "thumb", "thumb_geometry", "audio",    "failures"};
  // key, path, size, mtime_ms, state, stable_for_ms, failures
  const std::bitset<15> required(0b100'0000'1100'1111);
  // The case numbers are positions in kKeys, and the bits of `required` count those positions from
  // the right. A key added in the middle shifts all three. An optional key that is missing leaves
  // its field at its default.
  return read_struct(r, "PersistedFile", kKeys, required, [&](std::size_t k) -> bool {
    switch (k) {
      case 0: {
        static constexpr std::array<std::string_view, 2> kKeyKeys{"dir", "name"};
        return read_struct(r, "FileKey", kKeyKeys, std::bitset<2>(0b11), [&](std::size_t j) {
          std::string text;
          if (!read_text(r, text)) return false;
          if (j == 1) {
            f.key.name = text;
          } else {
            // Replaced only when the text differs, so records of the same folder take their
            // directory from one SharedText.
            if (last_dir != text) last_dir = text;
            f.key.dir = last_dir;
          }
          return true;
        });
      }
      case 1: {
        std::string p;
        if (!read_as(r, p, json::get_path)) return false;
        f.path = p;
        return true;
      }
      case 2:
        return read_as(r, f.size, json::get_u64);
      case 3:
        return read_as(r, f.mtime_ms, json::get_i64);
      case 4:
        return read_as(r, f.birth_ms,
                       [](const json::Value& v) { return json::get_optional(v, json::get_i64); });
      case 5:
        return read_as(r, f.first_seen_ms,
                       [](const json::Value& v) { return json::get_optional(v, json::get_i64); });
      case 6:
        return read_as(r, f.state, file_state);
      case 7:
        return read_as(r, f.stable_for_ms, json::get_i64);
      case 8:
        // Probe results and plans have a plain form to try first; a detection goes straight
        // through the document.
        return read_shared(r, f.probe, probe::probe_result_from_json, probe::read_plain);
      case 9:
        return read_shared(r, f.detect, rules::detection_from_json);
      case 10:
        return read_shared(r, f.plan, mp4::patch_plan_from_json, mp4::read_plain);
      case 11:
        return read_nullable(r, [&] {
          CacheAsset a;
          if (!read_asset(r, a)) return false;
          f.thumb = std::move(a);
          return true;
        });
      case 12:
        return read_nullable(r, [&] {
          rules::StereoGeometry g;
          if (!read_as(r, g, rules::stereo_geometry_from_json)) return false;
          f.thumb_geometry = g;
          return true;
        });
      case 13:
        return read_nullable(r, [&] {
          static constexpr std::array<std::string_view, 2> kAudioKeys{"asset", "recipe"};
          AudioOutput a;
          if (!read_struct(r, "AudioOutput", kAudioKeys, std::bitset<2>(0b11), [&](std::size_t j) {
                return j == 0 ? read_asset(r, a.asset) : read_text(r, a.recipe);
              })) {
            return false;
          }
          f.audio = std::move(a);
          return true;
        });
      // Position 14, the failures. Kinds are kept as the text says, known or not; restore drops
      // those it cannot place.
      default: {
        if (!r.begin_object()) return false;
        std::string kind;
        while (r.next_key(kind)) {
          std::string text;
          if (!read_text(r, text)) return false;
          f.failures.insert_or_assign(kind, std::move(text));
        }
        // The loop also ends when the reader meets a fault, so the end of the object is told from
        // an error here.
        return !r.failed();
      }
    }
  });
}

// Calls `each(key)` for every member of a map object; the value must be read by `each`.
template <class Each>
bool read_map(Reader& r, Each&& each) {
  // `each` must consume the member's value, since the loop goes straight on to the next key.
  if (!r.peek()) return false;
  if (!r.begin_object()) return false;
  std::string key;
  while (r.next_key(key)) {
    if (!each(key)) return false;
  }
  return !r.failed();
}

// The counterpart of read_map for arrays: `each` reads one element, and false from it ends the
// whole read.
template <class Each>
bool read_list(Reader& r, Each&& each) {
  if (!r.peek()) return false;
  if (!r.begin_array()) return false;
  while (r.next_element()) {
    if (!each()) return false;
  }
  return !r.failed();
}

// Turns a map key into an id. A key that is not a valid id fails the read as a whole, and
// load_state then treats the file as damaged.
template <class Tag>
bool checked_key(Reader& r, const std::string& key, std::optional<dto::BasicId<Tag>>& out) {
  auto id = dto::BasicId<Tag>::checked(key);
  if (!id) {
    r.fail_here(std::move(id.error()));
    return false;
  }
  out = std::move(*id);
  return true;
}

bool read_user(Reader& r, UserState& u) {
  static constexpr std::array<std::string_view, 6> kKeys{"schema",   "rules_version", "overrides",
                                                         "progress", "split_sets",    "marks"};
  // The first four keys are required, so a state without split_sets or marks still reads and
  // leaves them empty.
  return json::read_record(r, "UserState", kKeys, 4, 4, [&](std::size_t k) -> bool {
    switch (k) {
      case 0:
        return read_as(r, u.schema, json::get_u32);
      case 1:
        return read_as(r, u.rules_version, json::get_u32);
      case 2:
        return read_map(r, [&](const std::string& key) {
          std::optional<dto::ItemId> id;
          if (!checked_key(r, key, id)) return false;
          dto::Overrides o;
          if (!read_as(r, o, dto::Overrides::try_from)) return false;
          u.overrides.insert_or_assign(std::move(*id), std::move(o));
          return true;
        });
      case 3: {
        static constexpr std::array<std::string_view, 1> kItems{"items"};
        return json::read_record(r, "ProgressMap", kItems, 1, 1, [&](std::size_t) {
          return read_map(r, [&](const std::string& key) {
            std::optional<dto::ItemId> id;
            if (!checked_key(r, key, id)) return false;
            dto::ProgressRecord p;
            if (!read_as(r, p, dto::ProgressRecord::from_json)) return false;
            u.progress.insert_or_assign(std::move(*id), std::move(p));
            return true;
          });
        });
      }
      case 4:
        return read_list(r, [&] {
          std::vector<std::string> set;
          if (!read_list(r, [&] {
                std::optional<dto::PartId> id;
                if (!read_as(r, id, dto::PartId::from_json)) return false;
                // Each id is checked as a part id but kept as text, the form in which on_overrides
                // looks a group up.
                set.push_back(id->text());
                return true;
              })) {
            return false;
          }
          u.split_sets.insert(std::move(set));
          return true;
        });
      default: {
        static constexpr std::array<std::string_view, 3> kMarks{"favorites", "ratings", "tracks"};
        // All three marks are optional. Their ids are taken as plain text, while those of
        // overrides and progress pass through checked_key.
        return json::read_record(r, "UserMarks", kMarks, 0, 0, [&](std::size_t j) -> bool {
          if (j == 0) {
            return read_list(r, [&] {
              std::string id;
              if (!read_text(r, id)) return false;
              u.marks.favorites.insert(std::move(id));
              return true;
            });
          }
          if (j == 1) {
            return read_map(r, [&](const std::string& key) {
              double rating = 0;
              if (!read_as(r, rating, json::get_f64)) return false;
              u.marks.ratings.insert_or_assign(key, rating);
              return true;
            });
          }
          return read_map(r, [&](const std::string& key) {
            static constexpr std::array<std::string_view, 2> kTrack{"audio", "subtitle"};
            TrackChoice t;
            const auto opt_u64 = [](const json::Value& v) {
              return json::get_optional(v, json::get_u64);
            };
            if (!json::read_record(r, "TrackChoice", kTrack, 0, 0, [&](std::size_t i) {
                  return read_as(r, i == 0 ? t.audio : t.subtitle, opt_u64);
                })) {
              return false;
            }
            u.marks.tracks.insert_or_assign(key, t);
            return true;
          });
        });
      }
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Loading

// A state file's "schema" as the load decides on it.
struct Schema {
  // Written by a newer version of the app.
  bool newer = false;
  // The number as the newer-version message shows it.
  std::string shown;
};

// nullopt: no usable schema; else the schema found. The error is the reader's text.
tl::expected<std::optional<Schema>, std::string> probe_schema(std::string_view text) {
  // Goes through the whole text although it keeps a single member, so malformed JSON is reported
  // here, before the full decode starts.
  Reader r(text);
  static constexpr std::array<std::string_view, 1> kKeys{"schema"};
  std::optional<std::uint64_t> schema;
  std::optional<double> beyond;
  const bool ok = json::read_record(r, "SchemaProbe", kKeys, 0, 0, [&](std::size_t) {
    // A newer version may write its number in any JSON form ("2.0", "1e1", more than 64
    // bits): above ours it is newer, and the file is that version's to read, not damage.
    if (Reader trial = r; trial.peek() == Reader::Kind::Number) {
      Reader::Number n;
      // Tried on a copy: a number that is not a float above our schema leaves `r` in place, and
      // read_as reads it again as a 64-bit integer or refuses it.
      if (trial.read_number(n) && n.form == Reader::Number::Form::Float && n.d > kStateSchema) {
        beyond = n.d;
        r = std::move(trial);
        return true;
      }
    }
    return read_as(r, schema,
                   [](const json::Value& v) { return json::get_optional(v, json::get_u64); });
  });
  if (!ok || !r.finish()) return tl::unexpected(r.error().text());
  if (beyond) return Schema{true, json::format_f64(*beyond)};
  // A missing, null or zero schema ends up here and counts as unusable, which is not the same as a
  // read error.
  if (!schema || *schema == 0) return std::optional<Schema>{};
  // An older schema is not marked, so it goes on to the decoder like the current one.
  return Schema{*schema > kStateSchema, std::to_string(*schema)};
}

// Said of a file that could not be set aside: the next saves leave it alone.
constexpr std::string_view kNotWrittenOver =
    "; it is not written over until it is gone or set aside";

// Loads one state file with three kinds of outcome. A record comes back if the text decodes. None
// comes back if the file is absent, too large or damaged, the latter two after an attempt to move
// it away. An error comes back if it cannot be read or is from a newer version, and the file then
// stays where it is.
template <class Record, class Decode>
tl::expected<std::optional<Record>, Error> load_state(const FileSystemView& view,
                                                      const std::filesystem::path& path,
                                                      std::atomic<bool>& held, Decode&& decode) {
  auto bytes = view.read_file(path, kStateFileCap);
  if (!bytes) {
    const IoError& e = bytes.error();
    if (e.kind() == IoErrorKind::NotFound) return std::optional<Record>{};
    // The kind alone also covers other faults, so the text is compared too and has to match the
    // one read_file gives word for word.
    if (e.kind() == IoErrorKind::InvalidData && e.text() == "file too large") {
      // Never read, so never copied: moved away whole, or else left alone.
      auto moved = set_aside_unread(view, path);
      // Set when the move failed, so that the next save does not replace the file unasked.
      held = !moved;
      if (moved) {
        KEEL_WARN(
            "state file is far larger than any state; starting empty, the file was kept as {} "
            "file={}",
            moved->string(), path.string());
      } else {
        KEEL_WARN(
            "state file is far larger than any state; starting empty, the file was could not be "
            "set aside: {}{} file={}",
            moved.error().text(), kNotWrittenOver, path.string());
      }
      return std::optional<Record>{};
    }
    // Other read faults are an error and not an empty state, so the caller can tell a file it
    // could not read from one that does not exist.
    return tl::unexpected(Error::io(e));
  }
  // Looks into `bytes` without copying, so the buffer has to live through the decoding; the damage
  // path below needs it as well.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::string damage;
  auto schema = probe_schema(text);
  if (!schema) {
    damage = std::move(schema.error());
  } else if (!*schema) {
    damage = "no usable schema member";
  } else if ((*schema)->newer) {
    return tl::unexpected(Error::state(
        path.string() + " was written by a newer version of the app (schema " + (*schema)->shown +
        ", this one understands " + std::to_string(kStateSchema) + "); it was left untouched"));
  } else {
    auto record = decode(text);
    if (record) return std::optional<Record>(std::move(*record));
    damage = std::move(record.error());
  }
  // Hands over the bytes already read, unlike the too-large case, where there are none.
  auto moved = set_aside(view, path, std::span<const std::uint8_t>(*bytes));
  held = !moved;
  if (moved) {
    KEEL_WARN("state file is damaged ({}); starting empty, the file was kept as {} file={}", damage,
              moved->string(), path.string());
  } else {
    KEEL_WARN(
        "state file is damaged ({}); starting empty, the file was could not be set aside: {}{} "
        "file={}",
        damage, moved.error().text(), kNotWrittenOver, path.string());
  }
  return std::optional<Record>{};
}

// A held file is written over only once it is gone or has been moved to a ".bad" name.
tl::expected<void, Error> release_hold(const FileSystemView& view,
                                       const std::filesystem::path& path, std::atomic<bool>& held) {
  // The usual case: no load has left a file behind, so the save goes straight on.
  if (!held) return {};
  // Only a certain "not found" lifts the hold. If the metadata cannot be read for another reason,
  // the file may still be there and has to be moved.
  if (auto meta = view.metadata(path); !meta && meta.error().kind() == IoErrorKind::NotFound) {
    held = false;
    return {};
  }
  auto moved = set_aside_unread(view, path);
  // The hold stays set, so the next save tries the move again.
  if (!moved) {
    return tl::unexpected(Error::state(path.string() + " could not be set aside (" +
                                       moved.error().text() + ")" + std::string(kNotWrittenOver)));
  }
  // Lowered after the move has succeeded and not before, or a failed move would let the next save
  // write over the file.
  held = false;
  KEEL_WARN("state file set aside before it is written again, kept as {} file={}", moved->string(),
            path.string());
  return {};
}

tl::expected<void, Error> save_bytes(const FileSystemView& view, const std::filesystem::path& path,
                                     std::string_view text) {
  // A bare file name has no parent, and there is then no directory to make.
  if (path.has_parent_path()) {
    if (auto made = view.create_dir_all(path.parent_path()); !made) {
      return tl::unexpected(Error::io(made.error()));
    }
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written = view.write_atomic(path, std::span(data, text.size())); !written) {
    return tl::unexpected(Error::io(written.error()));
  }
  return {};
}

tl::expected<void, Error> save_state(const FileSystemView& view, const std::filesystem::path& path,
                                     std::atomic<bool>& held,
                                     tl::expected<std::string, Error> text) {
  // A state that could not be encoded ends here, before the hold is touched, so no file is moved
  // for a save that cannot happen.
  if (!text) return tl::unexpected(std::move(text.error()));
  if (auto released = release_hold(view, path, held); !released) return released;
  return save_bytes(view, path, *text);
}

// Shared by encode_persisted and StateStore::save, so both give the same text; they differ in
// whether Out has pages to spill into.
void write_persisted(Out& o, const PersistedState& state) {
  Members(o)
      .member("schema", [&] { o.num(state.schema); })
      .member("rules_version", [&] { o.num(state.rules_version); })
      .member("revision", [&] { o.num(state.revision); })
      .member("files", [&] {
        Members list(o, true);
        for (const PersistedFile& f : state.files) {
          list.element([&] { write_file(o, f); });
          // Between records the buffer may pass 64 KiB by what one record adds, and is then
          // emptied.
          o.spill();
        }
      });
}

}  // namespace

// Gives the whole state as one string; no pages are set, so the spill calls do nothing.
tl::expected<std::string, Error> encode_persisted(const PersistedState& state) {
  Out o;
  // A guess that saves regrowing: 10 files reserve 5248 bytes. Longer records still fit, since the
  // string grows as needed.
  o.s.reserve(128 + state.files.size() * 512);
  write_persisted(o, state);
  return done(o);
}

// Builds the user state in one string. Only the file state takes the paged route.
tl::expected<std::string, Error> encode_user_state(const UserState& state) {
  Out o;
  // A map written as an object: `write` writes each entry's value.
  const auto object = [&o](const auto& map, const auto& key_of, const auto& write) {
    // Closes the object when the lambda returns, so an empty map becomes an empty object, which
    // the reader accepts.
    Members m(o);
    for (const auto& [k, v] : map) m.member(key_of(k), [&write, &v = v] { write(v); });
  };
  // The stated return type matters: without it the lambda would return a copy of each key.
  const auto text_key = [](const std::string& k) -> std::string_view { return k; };
  const auto id_key = [](const auto& id) -> std::string_view { return id.view(); };
  {
    Members(o)
        .member("schema", [&] { o.num(state.schema); })
        .member("rules_version", [&] { o.num(state.rules_version); })
        .member("overrides",
                [&] {
                  object(state.overrides, id_key,
                         [&](const auto& ov) { o.value(dto::to_json(ov)); });
                })
        .member("progress",
                [&] {
                  Members(o).member("items", [&] {
                    object(state.progress, id_key,
                           [&](const auto& p) { o.value(dto::to_json(p)); });
                  });
                })
        .member("split_sets",
                [&] {
                  // An array of arrays: the inner Members is gone before the outer one writes its
                  // next comma.
                  Members sets(o, true);
                  for (const auto& set : state.split_sets) {
                    sets.element([&] {
                      Members ids(o, true);
                      for (const auto& id : set) ids.element([&] { o.str(id); });
                    });
                  }
                })
        .member("marks", [&] {
          Members(o)
              .member("favorites",
                      [&] {
                        Members ids(o, true);
                        for (const std::string& id : state.marks.favorites) {
                          ids.element([&] { o.str(id); });
                        }
                      })
              .member("ratings",
                      [&] {
                        // JSON has no form for NaN or infinity, so a rating goes through
                        // finite_or_null instead of being printed directly.
                        object(state.marks.ratings, text_key,
                               [&](double r) { o.value(json::finite_or_null(r)); });
                      })
              .member("tracks", [&] {
                object(state.marks.tracks, text_key, [&](const TrackChoice& t) {
                  Members(o).member("audio", [&] { o.opt_num(t.audio); }).member("subtitle", [&] {
                    o.opt_num(t.subtitle);
                  });
                });
              });
        });
  }
  return done(o);
}

tl::expected<PersistedState, std::string> decode_persisted(std::string_view text) {
  Reader r(text);
  PersistedState s;
  static constexpr std::array<std::string_view, 4> kKeys{"schema", "rules_version", "revision",
                                                         "files"};
  const bool ok =
      read_struct(r, "PersistedState", kKeys, std::bitset<4>(0b1011), [&](std::size_t k) -> bool {
        switch (k) {
          case 0:
            return read_as(r, s.schema, json::get_u32);
          case 1:
            return read_as(r, s.rules_version, json::get_u32);
          case 2:
            return read_as(r, s.revision, json::get_u64);
          default:
            // last_dir lives inside the lambda, which is mutable for that reason: it passes from
            // one record to the next and starts empty with each decode.
            return read_list(r, [&, last_dir = SharedText()]() mutable {
              PersistedFile f;
              if (!read_file(r, f, last_dir)) return false;
              s.files.push_back(std::move(f));
              return true;
            });
        }
      });
  // A record that reads well is still refused if the reader cannot finish after it.
  if (!ok || !r.finish()) return tl::unexpected(r.error().text());
  return s;
}

tl::expected<UserState, std::string> decode_user_state(std::string_view text) {
  Reader r(text);
  UserState u;
  if (!read_user(r, u) || !r.finish()) return tl::unexpected(r.error().text());
  return u;
}

tl::expected<std::optional<PersistedState>, Error> StateStore::load(
    const FileSystemView& view) const {
  // The flag is reached through held_, so what this load marks is what a later save has to
  // release.
  return load_state<PersistedState>(view, path_, *held_, decode_persisted);
}

tl::expected<void, Error> StateStore::save(const FileSystemView& view,
                                           const PersistedState& state) const {
  // Megabytes for a large library, written every few seconds while jobs run, on whichever
  // pool thread is free: built in mapped pages that go back to the system, never as one heap
  // string that would stay behind in that thread's malloc arena.
  PageBuffer pages;
  Out o;
  o.pages = &pages;
  // Twice the spill size, 128 KiB: the text may pass the limit by up to another 64 KiB in one
  // record before the buffer has to grow.
  o.s.reserve(2 * kSpill);
  write_persisted(o, state);
  // Tested before the hold is released and the disk is touched, so a bad path leaves the existing
  // file as it was.
  if (o.bad_path) return tl::unexpected(Error::json("path contains invalid UTF-8 characters"));
  // The rest that never reached the spill size; without this the text would lack its end.
  pages.append(o.s);
  if (auto released = release_hold(view, path_, *held_); !released) return released;
  return save_bytes(view, path_, pages.view());
}

tl::expected<std::optional<UserState>, Error> UserStateStore::load(
    const FileSystemView& view) const {
  return load_state<UserState>(view, path_, *held_, decode_user_state);
}

tl::expected<void, Error> UserStateStore::save(const FileSystemView& view,
                                               const UserState& state) const {
  // The state is encoded first; save_state looks at a failure before it does anything else.
  return save_state(view, path_, *held_, encode_user_state(state));
}

// Library itself answers with default-built states; nothing is gathered here.
PersistedState Library::persisted() const { return {}; }
UserState Library::user_state() const { return {}; }

}  // namespace keel::core::library
