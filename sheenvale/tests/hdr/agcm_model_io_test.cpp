/*
 * Checks the reading of an AGCM model folder and the choice of which network folders can be used.
 * The first fixture writes a generated model to a temporary folder, lets a test change the JSON
 * description or the weights, and reads the result back through AgcmModel::read. The second
 * fixture points the VORELAN_* environment variables at a temporary folder and creates marker
 * files there. Model tests compare exact error texts, so rewording a message in the reader means
 * changing it here too.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "hdr/agcm_reference.hpp"
#include "keel/core/testing/temp_dir.hpp"
#include "nets/net_files.hpp"
#include "sheenvale/hdr/agcm.hpp"
#include "sheenvale/hdr/agcm_model.hpp"

namespace sheenvale::hdr {
namespace {

namespace fs = std::filesystem;
namespace json = keel::core::json;
using keel::core::testing::TempDir;

// A small "lutg"-shaped model: every array the kernels read, each with few values is not
// enough, so the arrays are the generated ones.
class AgcmModelTest : public ::testing::Test {
 protected:
  void SetUp() override { files_ = testing::generated_model(false); }
  // Writes a model and reads it straight back. The folder is "lutg" whatever `network` says, so a
  // later call overwrites the files of an earlier one in the same test. `edit` sees the finished
  // description last, and `blob` replaces the floats without touching the array entries.
  tl::expected<AgcmModel, EnhanceError> read_with(
      const std::string& network, const std::function<void(json::Value&)>& edit = {},
      std::optional<std::vector<float>> blob = std::nullopt) {
    // Working on a copy leaves files_ as generated, so tests can go on taking offsets and sizes
    // from it after an earlier call has used another blob.
    testing::ModelFiles m = files_;
    if (blob) m.blob = *blob;
    testing::write_model(dir_.path() / "lutg", network, m, edit);
    return AgcmModel::read(dir_.path() / "lutg");
  }
  TempDir dir_;
  testing::ModelFiles files_;
};

TEST_F(AgcmModelTest, ReadsOffsetsAndPutsDefinitionsInFront) {
  auto m = read_with("lutg");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->family, AgcmFamily::Lutg);
  EXPECT_EQ(m->folder, "lutg");
  // The weights are counted in bytes here, four to a float, while the offsets in the description
  // count floats.
  EXPECT_EQ(m->weights.size(), files_.blob.size() * 4);
  const auto off = files_.arrays["cond5.weight"]["offset"].get<std::uint32_t>();
  EXPECT_EQ(m->offset("cond5.weight"), off);
  // An unknown name gives 0, which is also the offset of the first array in the blob, so 0 alone
  // does not tell a caller that an array is absent.
  EXPECT_EQ(m->offset("not.there"), 0u);
  // Dots become underscores; no "SALUTU" line for "lutg".
  EXPECT_NE(m->definitions.find("#define OFF_cond5_weight " + std::to_string(off) + "u\n"),
            std::string::npos);
  EXPECT_EQ(m->definitions.find("SALUTU"), std::string::npos);
  EXPECT_FALSE(m->has_unet());

  // Only the network name changes; the arrays are still those generated for "lutg", without the
  // spatial layers. The read is expected to succeed all the same.
  auto s = read_with("salutu");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->family, AgcmFamily::Salutu);
  // rfind with position 0 can match only at the start, so this asks for the SALUTU line to come
  // before the offset definitions and not just to be somewhere in the text.
  EXPECT_EQ(s->definitions.rfind("#define SALUTU 1\n", 0), 0u);
}

TEST_F(AgcmModelTest, RefusesWhatIsNotTheFormat) {
  const std::string not_ours = "agcm.json is not vorelan-agcm-1.";
  struct Case {
    std::function<void(json::Value&)> edit;
    std::string error;
  };
  // The edits cover a wrong type, a wrong value and a missing key at the top level, then an array
  // entry that is not an object. A case starts from a freshly written valid description, so its
  // one edit is the only reason for the refusal.
  const Case cases[] = {
      {[](json::Value& d) { d = json::Value::array(); }, not_ours},
      {[](json::Value& d) { d["format"] = "vorelan-agcm-2"; }, not_ours},
      {[](json::Value& d) { d.erase("format"); }, not_ours},
      {[](json::Value& d) { d["format"] = 1; }, not_ours},
      {[](json::Value& d) { d.erase("arrays"); }, not_ours},
      {[](json::Value& d) { d["arrays"] = json::Value::array(); }, not_ours},
      {[](json::Value& d) { d["arrays"]["x"] = 3; }, not_ours},
      {[](json::Value& d) { d["network"] = "lut"; },
       "agcm.json's network is not one this enhancer runs (salutu or lutg)."},
      {[](json::Value& d) { d.erase("network"); },
       "agcm.json's network is not one this enhancer runs (salutu or lutg)."},
  };
  for (const Case& c : cases) {
    auto m = read_with("lutg", c.edit);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.error);
  }
  // JSON cut off in the middle and a folder that does not exist must come back as errors; their
  // wording is left open.
  testing::write_bytes(dir_.path() / "bad" / "agcm.json", "{\"format\":");
  testing::write_bytes(dir_.path() / "bad" / "agcm.bin", "");
  EXPECT_FALSE(AgcmModel::read(dir_.path() / "bad"));
  EXPECT_FALSE(AgcmModel::read(dir_.path() / "missing"));
}

TEST_F(AgcmModelTest, AnArrayMustEndInsideTheWeights) {
  // An array that ends exactly at the end of the file is accepted; one float more is not.
  std::vector<float> blob = files_.blob;
  blob.push_back(1);
  blob.push_back(2);
  // With N generated floats the blob now holds N + 2. The entry starts at N and has 1 x 2
  // elements, so it ends at N + 2, exactly the end.
  auto exact = [&](json::Value& d) {
    json::Value e = json::Value::object();
    e["offset"] = blob.size() - 2;
    e["shape"] = {1, 2};
    d["arrays"]["extra.end"] = e;
  };
  EXPECT_TRUE(read_with("lutg", exact, blob));
  // Same start, but three elements end at N + 3, one past the N + 2 floats in the file.
  auto over = [&](json::Value& d) {
    exact(d);
    d["arrays"]["extra.end"]["shape"] = {3};
  };
  auto m = read_with("lutg", over, blob);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "agcm.json's extra.end points past agcm.bin.");

  // The second entry has no elements, so only its offset, 2^32, which does not fit 32 bits, can be
  // at fault. Further down, 2^32 x 2^32 x 16 is 2^68 and wraps to 0 in 64 bits, and 2^62 floats
  // take 2^64 bytes, which wraps to 0 as well. A bounds check made after such a wrap would let
  // them through.
  const json::Value bad[] = {
      json::Value::parse(R"({"offset": -1, "shape": [1]})"),
      json::Value::parse(R"({"offset": 4294967296, "shape": [0]})"),
      json::Value::parse(R"({"offset": 1.5, "shape": [1]})"),
      json::Value::parse(R"({"offset": 0})"),
      json::Value::parse(R"({"shape": [1]})"),
      json::Value::parse(R"({"offset": 0, "shape": 4})"),
      json::Value::parse(R"({"offset": 0, "shape": [-1]})"),
      // Products that wrap in 64 bits, and ones whose bytes do.
      json::Value::parse(R"({"offset": 0, "shape": [4294967296, 4294967296, 16]})"),
      json::Value::parse(R"({"offset": 0, "shape": [4611686018427387904]})"),
      json::Value::parse(R"({"offset": 4294967295, "shape": [4611686018427387903]})"),
  };
  for (const json::Value& entry : bad) {
    auto r = read_with("lutg", [&](json::Value& d) { d["arrays"]["odd.one"] = entry; });
    ASSERT_FALSE(r) << entry.dump();
    EXPECT_EQ(r.error().text(), "agcm.json's odd.one points past agcm.bin.") << entry.dump();
  }
}

TEST_F(AgcmModelTest, ArraysShorterThanTheKernelsReadAreRefused) {
  // cond1's weights moved to the last float: the kernels would read 511 floats past the end.
  auto r = read_with("lutg", [&](json::Value& d) {
    // The entry is consistent in itself: one float at N - 1 ends at N. It has to be refused
    // because the network needs 16 x 32 = 512 floats there, whatever shape the description gives.
    d["arrays"]["cond1.weight"]["offset"] = files_.blob.size() - 1;
    d["arrays"]["cond1.weight"]["shape"] = {1};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "agcm.json's cond1.weight points past agcm.bin.");
}

TEST_F(AgcmModelTest, OnlyPlainArrayNamesReachTheKernelSource) {
  // A name becomes part of a "#define OFF_..." line, so a line break in it would start a source
  // line of its own. Offset 0 and shape {1} are valid, which leaves the name as the only ground
  // for refusal.
  for (const char* name :
       {"a b", "x\n#define SALUTU 1", "a-b", "../x", "", "na\xc3\xafve", "cond5.weight;"}) {
    auto r = read_with("lutg", [&](json::Value& d) {
      json::Value e = json::Value::object();
      e["offset"] = 0;
      e["shape"] = {1};
      d["arrays"][name] = e;
    });
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(),
              "agcm.json names an array with other than letters, digits, \".\" and \"_\".");
  }
}

// The user's choice and the networks the shader folder holds.
class AgcmNetworksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Moving the home folder keeps a model choice stored on the machine running the tests from
    // being picked up.
    setenv("VORELAN_HOME", dir_.path().c_str(), 1);
    unsetenv("VORELAN_HDR_MODEL");
  }
  // The environment belongs to the whole process, so a variable left set would reach tests that
  // run later in it.
  void TearDown() override {
    unsetenv("VORELAN_HOME");
    unsetenv("VORELAN_HDR_MODEL");
    unsetenv("VORELAN_SHADER_DIR");
  }
  // "{}" has no format and could not be read as a model; it is enough here because these tests ask
  // only which files are present.
  void both_files(const std::string& name) {
    testing::write_bytes(dir_.path() / "shaders" / name / "agcm.json", "{}");
    testing::write_bytes(dir_.path() / "shaders" / name / "agcm.bin", "");
  }
  TempDir dir_;
};

TEST_F(AgcmNetworksTest, TheChoiceComesFromTheEnvironmentThenTheFile) {
  EXPECT_EQ(chosen_model(), std::nullopt);
  const fs::path file =
      dir_.path() / "Library" / "Application Support" / "Vorelan Server" / "hdr-model";
  // A file with nothing but white space counts as no choice.
  testing::write_bytes(file, "  \n\t ");
  EXPECT_EQ(chosen_model(), std::nullopt);
  // From the file only the first word is taken, with the white space around it dropped.
  testing::write_bytes(file, "\n  lutg-small  salutu\n");
  EXPECT_EQ(chosen_model(), "lutg-small");
  // The environment wins over the file, and its value is passed on as it stands, with the leading
  // space and the second word.
  setenv("VORELAN_HDR_MODEL", " salutu x", 1);
  EXPECT_EQ(chosen_model(), " salutu x");
}

TEST_F(AgcmNetworksTest, NetworksNeedBothFiles) {
  const fs::path shaders = dir_.path() / "shaders";
  EXPECT_TRUE(usable_networks(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(usable_networks(shaders, std::nullopt).empty());
  both_files("lutg");
  // With only agcm.json in place "salutu" must stay out of the list until its agcm.bin is there
  // too.
  testing::write_bytes(shaders / "salutu" / "agcm.json", "{}");
  using V = std::vector<std::string>;
  EXPECT_EQ(usable_networks(shaders, std::nullopt), V{"lutg"});
  both_files("salutu");
  EXPECT_EQ(usable_networks(shaders, std::nullopt), (V{"salutu", "lutg"}));
  // "lutg-v2" is not a folder here but still selects "lutg". A choice that matches neither
  // network, like "other" below, gives the full list as if nothing had been chosen, with "salutu"
  // first.
  EXPECT_EQ(usable_networks(shaders, "lutg-v2"), V{"lutg"});
  EXPECT_EQ(usable_networks(shaders, "salutu"), V{"salutu"});
  EXPECT_EQ(usable_networks(shaders, "other"), (V{"salutu", "lutg"}));
  // Through the environment, as the worker asks.
  setenv("VORELAN_SHADER_DIR", shaders.c_str(), 1);
  setenv("VORELAN_HDR_MODEL", "lutg-small", 1);
  EXPECT_EQ(Agcm::networks(), V{"lutg"});
}

}  // namespace
}  // namespace sheenvale::hdr
