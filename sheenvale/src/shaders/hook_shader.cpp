/*
 * Loads a named compute shader, a JSON description beside a .comp source, and records its passes
 * over a luma image. Loading checks both files, compiles the kernels, builds a pipeline for each
 * pass and uploads the textures held in the description. Encoding then walks the passes in order:
 * a result either becomes the running image that the next pass works on, or is saved under a name
 * that later passes can bind. Output images stay in scratch_ between calls, and the work goes into
 * the caller's commands, which the caller submits.
 */
#include "sheenvale/shaders/hook_shader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <system_error>

#include "keel/core/json.hpp"
#include "sheenvale/base/log.hpp"

namespace sheenvale {
namespace {

namespace fs = std::filesystem;
namespace json = keel::core::json;

constexpr int kMaxSize = 16384;
// The description gets the larger limit because it carries texture data as Base64 text, four
// characters for three bytes.
constexpr std::uintmax_t kMaxDescription = 64u << 20;
constexpr std::uintmax_t kMaxSource = 16u << 20;

// The name is joined to the folder and given an extension, so it must be a single path component:
// "a/b", ".x" and "a..b" are all refused.
bool plain_name(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// The file once links are resolved, when it lies inside `folder`.
std::optional<fs::path> inside(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  // The comparison goes by whole path components, so for the root /a/shaders a file in /a/shaders2
  // comes out as "../shaders2/..." and is refused, where a plain prefix test would let it through.
  fs::path rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return real;
}

// Reads the whole file, or sets `why` and gives nothing. The size is checked before the buffer is
// allocated, so an oversized file costs no memory. A file that shrinks after the size was taken
// makes the read fail instead of leaving zeros at the end.
std::optional<std::string> read_bounded(const fs::path& path, std::uintmax_t limit,
                                        std::string& why) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    why = ec.message();
    return std::nullopt;
  }
  if (size > limit) {
    why = "larger than " + std::to_string(limit >> 20) + " MiB";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  return text;
}

// Standard Base64 with padding; nothing for any other text.
std::optional<std::vector<std::byte>> base64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3);
  // Four characters make 24 bits, which are cut into three bytes, less one for each pad character.
  // "QQ==" is 16, 16 and two pads: the bits are 0x410000, and only the byte 0x41 is kept. Empty
  // text gives an empty vector, not a failure.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last group, as its final character or its final two. A '='
      // anywhere else falls through to value(), which gives -1 and refuses the text.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        pad += 1;
        bits <<= 6;
        continue;
      }
      int v = value(c);
      if (v < 0 || pad > 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(std::byte((bits >> 16) & 0xff));
    if (pad < 2) out.push_back(std::byte((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(std::byte(bits & 0xff));
  }
  return out;
}

// "main" is refused because load appends a main of its own for the first compile and later passes
// "main" along with the kernel's name.
bool identifier(const std::string& s) {
  static const std::regex word("[A-Za-z_][A-Za-z0-9_]*");
  return s != "main" && std::regex_match(s, word);
}

// The identifier test must come first: it leaves only letters, digits and underscores, so the name
// can go into the pattern without escaping. Both "void blur()" and "void blur( void )" match.
bool has_kernel(const std::string& source, const std::string& kernel) {
  if (!identifier(kernel)) return false;
  const std::regex function("\\bvoid\\s+" + kernel + "\\s*\\(\\s*(void)?\\s*\\)");
  return std::regex_search(source, function);
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = json::lenient::member(object, key);
  return v ? json::lenient::get_string(*v) : std::nullopt;
}

// Four positive integers or nothing. The first two are the block of output pixels that one group
// covers, used in encode to count groups; the last two are the group size that load gives to the
// pipeline.
std::optional<std::array<int, 4>> compute_of(const json::Value& pass) {
  const json::Value* v = json::lenient::member(pass, "compute");
  if (!v || !v->is_array() || v->size() != 4) return std::nullopt;
  std::array<int, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = json::lenient::get_i32((*v)[i]);
    // A zero block or group would divide by zero or make an empty group: as if absent.
    if (!n || *n <= 0) return std::nullopt;
    out[i] = *n;
  }
  return out;
}

}  // namespace

// Everything that can fail on the files, the kernels or the pipelines fails here, before a shader
// is handed out. A refused name, an unreadable or oversized description and a top level that is
// not an object share one message; a JSON error reports the parser's own text.
tl::expected<std::unique_ptr<HookShader>, EnhanceError> HookShader::load(
    std::shared_ptr<gpu::Device> device, const fs::path& folder, const std::string& name) {
  const EnhanceError missing("No shader " + name + " in " + folder.string() + ".");
  if (!plain_name(name)) return tl::make_unexpected(missing);
  auto description_path = inside(folder, folder / (name + ".json"));
  if (!description_path) return tl::make_unexpected(missing);
  std::string why;
  auto description = read_bounded(*description_path, kMaxDescription, why);
  if (!description) return tl::make_unexpected(missing);
  auto doc = json::parse(*description);
  if (!doc) return tl::make_unexpected(EnhanceError(doc.error().text()));
  if (!doc->is_object()) return tl::make_unexpected(missing);

  std::unique_ptr<HookShader> shader(new HookShader());
  shader->device_ = device;
  shader->name_ = name;
  if (auto license = text_member(*doc, "license")) shader->license_ = *license;
  // Stands in for an absent or malformed pass list, so the code below needs no null checks. A
  // shader without passes still loads, and encode then returns its input image. It is static so
  // that the pointer to it stays valid.
  static const json::Value kEmpty = json::Value::array();
  const json::Value* passes = json::lenient::member(*doc, "passes");
  if (!passes || !passes->is_array()) passes = &kEmpty;
  // Only the first pass decides which plane the shader hooks; a "hook" on a later pass is not
  // read.
  if (!passes->empty() && (*passes)[0].is_object()) {
    if (auto hook = text_member((*passes)[0], "hook")) shader->hooked_ = *hook;
  }

  const std::string prefix = "Shader " + name;
  auto source_path = inside(folder, folder / (name + ".comp"));
  if (!source_path) {
    return tl::make_unexpected(
        EnhanceError(prefix + ": its source " + name + ".comp is missing from the shader folder."));
  }
  auto source = read_bounded(*source_path, kMaxSource, why);
  if (!source) {
    return tl::make_unexpected(
        EnhanceError(prefix + ": its source " + name + ".comp cannot be read (" + why + ")."));
  }
  const std::string file = name + ".comp";
  // The source as a whole first, so a syntax error is told as such and not as a missing kernel.
  if (auto whole = gpu::compile_glsl(*source + "\nvoid main() {}\n", file); !whole) {
    return tl::make_unexpected(EnhanceError(prefix + " did not compile: " + whole.error()));
  }

  const std::uint32_t e = std::max<std::uint32_t>(device->execution_width(), 1);
  const std::uint32_t m = std::max<std::uint32_t>(device->max_group_threads(), 1);
  // Group size for passes that give none: one execution width across, and as many rows as the
  // thread limit allows, held between 1 and 16. A width of 32 with 1024 threads gives 32 rows, cut
  // to 16; a width of 64 with 256 threads gives 4. Raising both device values to at least 1 keeps
  // the division defined.
  const std::uint32_t down = std::min<std::uint32_t>(std::max<std::uint32_t>(m / e, 1), 16);
  std::map<std::string, std::vector<std::uint32_t>> compiled;
  for (const json::Value& entry : *passes) {
    const json::Value& pass = entry;
    auto kernel = pass.is_object() ? text_member(pass, "kernel") : std::nullopt;
    if (!kernel || !has_kernel(*source, *kernel)) {
      return tl::make_unexpected(EnhanceError(prefix + ": a pass has no kernel."));
    }
    // Passes may share a kernel, so its SPIR-V is compiled once and looked up by name. The
    // pipeline is still made for each pass, since the bind count and group size can differ between
    // them.
    auto it = compiled.find(*kernel);
    if (it == compiled.end()) {
      auto spirv = gpu::compile_glsl(*source, file, {{*kernel, "main"}});
      if (!spirv)
        return tl::make_unexpected(EnhanceError(prefix + " did not compile: " + spirv.error()));
      it = compiled.emplace(*kernel, std::move(*spirv)).first;
    }
    HookPass p;
    if (const json::Value* binds = json::lenient::member(pass, "binds");
        binds && binds->is_array()) {
      for (const json::Value& b : *binds) {
        if (auto text = json::lenient::get_string(b)) p.binds.push_back(*text);
      }
    }
    p.save = text_member(pass, "save");
    p.width = text_member(pass, "width");
    p.height = text_member(pass, "height");
    p.when = text_member(pass, "when");
    const json::Value* components = json::lenient::member(pass, "components");
    // Exactly 1 selects the single-channel format; an absent member or another number gives four
    // channels.
    p.format = components && json::lenient::get_i64(*components) == 1
                   ? gpu::PixelFormat::R16Float
                   : gpu::PixelFormat::RGBA16Float;
    p.compute = compute_of(pass);
    const std::uint32_t gx = p.compute ? static_cast<std::uint32_t>((*p.compute)[2]) : e;
    const std::uint32_t gy = p.compute ? static_cast<std::uint32_t>((*p.compute)[3]) : down;
    auto pipeline = gpu::Pipeline::make(
        device, it->second, gpu::Layout{static_cast<std::uint32_t>(p.binds.size()), 0}, gx, gy);
    if (!pipeline) return tl::make_unexpected(pipeline.error());
    p.pipeline = std::move(*pipeline);
    shader->passes_.push_back(std::move(p));
  }

  // An entry with a missing name, missing data, a bad size or bad Base64 is passed over and
  // loading goes on, while a GPU failure on a well-formed entry ends the load. Two entries with
  // the same name leave the later one in own_.
  const json::Value* textures = json::lenient::member(*doc, "textures");
  if (textures && textures->is_array()) {
    for (const json::Value& t : *textures) {
      auto tname = text_member(t, "name");
      const json::Value* w = json::lenient::member(t, "width");
      const json::Value* h = json::lenient::member(t, "height");
      const int width = w ? json::lenient::get_i32(*w).value_or(0) : 0;
      const int height = h ? json::lenient::get_i32(*h).value_or(0) : 0;
      auto data = text_member(t, "data");
      if (!tname || !data) continue;
      if (width < 1 || height < 1 || width > kMaxSize || height > kMaxSize) continue;
      auto bytes = base64(*data);
      // Texels must be exactly there: a short upload would read past the data.
      if (!bytes || bytes->size() != static_cast<std::size_t>(width) * height * 8) continue;
      auto image = gpu::Image::make(device, gpu::PixelFormat::RGBA16Float, width, height);
      if (!image) {
        logf("shaders: " + image.error().description);
        return tl::make_unexpected(EnhanceError(prefix + ": texture " + *tname + "."));
      }
      if (auto up = gpu::upload_now(**image, bytes->data()); !up) {
        return tl::make_unexpected(up.error());
      }
      shader->own_[*tname] = std::move(*image);
    }
  }
  return shader;
}

// Without an expression the pass keeps the size of the running image. A result is rounded before
// it is checked, so 0.6 becomes 1 and is accepted, while 0.4 becomes 0 and is refused.
tl::expected<int, EnhanceError> HookShader::pass_size(const std::optional<std::string>& expression,
                                                      int running, const SizeMap& sizes,
                                                      std::size_t pass, const char* what) const {
  if (!expression) return running;
  double v = std::round(evaluate(*expression, sizes));
  // Must come before the cast below: converting a NaN or an out-of-range double to int is
  // undefined.
  if (!std::isfinite(v) || v < 1 || v > kMaxSize) {
    return tl::make_unexpected(EnhanceError("Shader " + name_ + ": pass " + std::to_string(pass) +
                                            " asks for a " + what + " of " + fmt(0, v) +
                                            " (sizes run from 1 to 16384)."));
  }
  return static_cast<int>(v);
}

// Returns the last running image, which is `luma` itself when no pass replaced it and otherwise a
// texture owned by scratch_. The caller must not free it, and a later call may write to it again.
tl::expected<const gpu::Image*, EnhanceError> HookShader::encode(gpu::Commands& commands,
                                                                 const gpu::Image& luma,
                                                                 TextureSize output) {
  std::map<std::string, const gpu::Image*, std::less<>> saved;
  const gpu::Image* running = &luma;
  for (std::size_t i = 0; i < passes_.size(); ++i) {
    const HookPass& pass = passes_[i];
    // Built afresh for each pass, because the running image may have changed size and more names
    // may have been saved since the last one.
    SizeMap sizes;
    const TextureSize here{running->width(), running->height()};
    sizes["HOOKED"] = here;
    sizes[hooked_] = here;
    sizes["OUTPUT"] = output;
    for (const auto& [n, image] : saved) sizes[n] = {image->width(), image->height()};
    // A skipped pass changes nothing: the running image and the saved names go on to the next pass
    // as they were. An expression that comes to 0 for want of a known name skips the pass too.
    if (pass.when && evaluate(*pass.when, sizes) == 0) continue;
    auto width = pass_size(pass.width, here.width, sizes, i, "width");
    if (!width) return tl::make_unexpected(width.error());
    auto height = pass_size(pass.height, here.height, sizes, i, "height");
    if (!height) return tl::make_unexpected(height.error());
    // The index keeps unsaved passes apart, so pass 1 can read the output of pass 0 in HOOKED0
    // while it writes HOOKED1.
    const std::string target_name = pass.save ? *pass.save : "HOOKED" + std::to_string(i);
    // The entry outlives the call, so a later picture of the same size reuses the texture and
    // allocates nothing. The reference also means that a newly made image lands directly in the
    // map.
    auto& slot = scratch_[target_name];
    if (!slot || slot->width() != *width || slot->height() != *height ||
        slot->format() != pass.format) {
      // Work recorded earlier in this picture may still use the old texture: a saved name
      // that comes back at another size cannot take its place.
      bool in_use = slot && slot.get() == running;
      for (const auto& entry : saved) in_use = in_use || (slot && entry.second == slot.get());
      if (in_use) {
        return tl::make_unexpected(EnhanceError("Shader " + name_ + ": pass " + std::to_string(i) +
                                                " makes " + target_name +
                                                " again at another size."));
      }
      auto made = gpu::Image::make(device_, pass.format, *width, *height);
      if (!made) return tl::make_unexpected(made.error());
      slot = std::move(*made);
    }
    std::vector<const gpu::Image*> inputs;
    for (const std::string& b : pass.binds) {
      const gpu::Image* bound = nullptr;
      // Both names mean the running image and are tested first; after them a saved result wins
      // over a texture of the same name from the description.
      if (b == "HOOKED" || b == hooked_) {
        bound = running;
      } else if (auto s = saved.find(b); s != saved.end()) {
        bound = s->second;
      } else if (auto o = own_.find(b); o != own_.end()) {
        bound = o->second.get();
      }
      // One entry is pushed for each bind, even when no image was found, so the inputs keep the
      // positions and the count that the pipeline's layout was made with.
      inputs.push_back(bound);
    }
    std::uint32_t gx = 0;
    std::uint32_t gy = 0;
    // The block may differ from the group size, for example when a group writes a larger area than
    // it has threads, so the given block counts the groups and not the pipeline's own size.
    if (pass.compute) {
      gx = gpu::groups_for(*width, static_cast<std::uint32_t>((*pass.compute)[0]));
      gy = gpu::groups_for(*height, static_cast<std::uint32_t>((*pass.compute)[1]));
    } else {
      gx = gpu::groups_for(*width, pass.pipeline->group_x());
      gy = gpu::groups_for(*height, pass.pipeline->group_y());
    }
    if (auto done = commands.dispatch(*pass.pipeline, *slot, inputs, {}, gx, gy); !done) {
      return tl::make_unexpected(done.error());
    }
    // A saved result does not become the running image: the next pass still hooks the earlier one
    // and reaches this one only by its name.
    if (pass.save) {
      saved[*pass.save] = slot.get();
    } else {
      running = slot.get();
    }
  }
  return running;
}

}  // namespace sheenvale
